"""The tests run against the installed build, never the source tree."""

import importlib.machinery
import pathlib

import core
import core.portal_catalog


def test_catalogue_is_the_compiled_module_from_the_installed_package():
    assert core.portal_catalog.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
    source_tree = pathlib.Path(__file__).resolve().parents[1] / "src"
    assert source_tree not in pathlib.Path(core.__file__).resolve().parents
