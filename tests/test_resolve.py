"""Profile paths come out exactly as pathlib's resolve() gives them, whether
the fast native resolution runs (a genuine PosixPath) or the path's own
methods do (any subclass)."""

import os
import pathlib

import pytest

from core.login_vault import LoginVault

pytestmark = pytest.mark.posix("link graphs: Windows needs a privilege to make symbolic links, and Wine does not "
                               "follow them; on Windows the interpreter's own realpath resolves")


class OwnPath(type(pathlib.Path())):
    """Forces the path object's own methods."""


@pytest.fixture
def tree(tmp_path):
    real = tmp_path / "real"
    (real / "p").mkdir(parents=True)
    (real / "q").mkdir()
    links = {
        "abs_link": str(real),
        "rel_link": "real",
        "up_link": "real/q/..",
        "chain": "abs_link",
        "loop_a": "loop_b",
        "loop_b": "loop_a",
        "dangling": "nowhere/deeper",
        "self_loop": "self_loop",
    }
    for link, target in links.items():
        os.symlink(target, tmp_path / link)
    os.symlink("../q", real / "p" / "to_q")
    return tmp_path


BASES = ["real", "abs_link", "rel_link", "up_link", "chain", "loop_a", "dangling", "self_loop",
         "missing/deeper", "real/p/to_q", "real/p/to_q/..", "real/./p/../q", "rel_link/p/to_q/../p"]


def outcome(name, base):
    try:
        vault = LoginVault(name, base)
    except (ValueError, OSError) as error:
        return type(error), str(error)
    return tuple(str(getattr(vault, a)) for a in ("profile_dir", "user_data_dir", "cookies_file", "config_file"))


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("name", ["site", "to_q", " "])
def test_native_resolution_matches_pathlib(tree, base, name):
    native = outcome(name, pathlib.Path(tree / base))
    assert native == outcome(name, OwnPath(tree / base))
    if isinstance(native[0], str):
        assert native[0] == str((tree / base / name).resolve())


def test_relative_root_resolves_against_the_working_directory(tree, monkeypatch):
    monkeypatch.chdir(tree)
    native = LoginVault("site", pathlib.Path("rel_link"))
    assert native.profile_dir == (tree / "real" / "site")
    assert native.profile_dir.parts == (tree / "real" / "site").parts
    assert native.profile_dir == LoginVault("site", OwnPath("rel_link")).profile_dir
