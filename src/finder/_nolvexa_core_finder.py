"""Finds core.portal_catalog and core.login_vault, which the nolvexa-core
wheel keeps in nolvexa_core.modules/ beside this file, under whatever
package `core` the host application installed (regular, editable, from a
source tree, a namespace package).

The wheel has no `core/` directory of its own: in site-packages, one would
be a namespace portion that the path finder takes for the whole of `core`
before an editable install's import hook is asked, and the host's
core/__init__.py would never run. Instead nolvexa_core.pth appends to
sys.meta_path, at start-up, a stand-in whose find_spec compares the name
with the three below and calls this module's find_spec for them only: the
interpreter's start-up does not import this file, and an import of any
other name costs one comparison. (A venv's start-up reads its .pth files
twice, so there may be two stand-ins; the first one answers.) For the two modules it answers only when
no finder after it does, so what the host itself provides wins; for `core`
itself only when nothing provides that package, so that without a host the
modules load and report the missing core.logger.
"""

import os
import sys
from _frozen_importlib import ModuleSpec
from _frozen_importlib_external import EXTENSION_SUFFIXES, ExtensionFileLoader, spec_from_file_location

NAMES = ("core", "core.portal_catalog", "core.login_vault")
_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nolvexa_core.modules")


def find_spec(finder, fullname, path=None, target=None):
    """The module spec for one of NAMES, asked through `finder`, the stand-in in sys.meta_path."""
    if fullname not in NAMES or _an_earlier_stand_in(finder):
        return None
    spec = _from_later_finders(finder, fullname, path, target)
    if spec is not None:
        return spec
    if fullname == "core":
        return ModuleSpec("core", None, is_package=True)
    name = fullname.rpartition(".")[2]
    for suffix in EXTENSION_SUFFIXES:
        location = os.path.join(_MODULES, name + suffix)
        if os.path.isfile(location):
            return spec_from_file_location(fullname, location, loader=ExtensionFileLoader(fullname, location))
    return None


def _an_earlier_stand_in(finder):
    """Whether another stand-in of this wheel comes before `finder` in sys.meta_path."""
    for other in sys.meta_path:
        if other is finder:
            return False
        if getattr(other, "__name__", None) == finder.__name__:
            return True
    return False


def _from_later_finders(finder, fullname, path, target):
    """What the finders after `finder` in sys.meta_path find for the name."""
    finders = list(sys.meta_path)
    later = finders[finders.index(finder) + 1:] if finder in finders else ()
    for other in later:
        other_find_spec = getattr(other, "find_spec", None)
        spec = other_find_spec(fullname, path, target) if other_find_spec is not None else None
        if spec is not None:
            return spec
    return None
