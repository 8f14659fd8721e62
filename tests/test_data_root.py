"""The default data root of both constructors, against Path.home() and its
joins done by pathlib itself, for home texts that pathlib normalises."""

import os
import pathlib

import pytest

import core.login_vault as lv
import core.portal_catalog as pc


@pytest.mark.parametrize("home_text", ["{tmp}/h", "{tmp}/h/", "/{tmp}/h", "//{tmp}/h", "{tmp}/./h//x/.",
                                       "{tmp}/h/../g", "rel/h", "./rel", "~", "~nobody-here"])
@pytest.mark.parametrize("config", [False, True], ids=["no-config", "config"])
def test_default_data_root_is_pathlibs(tmp_path, monkeypatch, outcome, home_text, config):
    monkeypatch.chdir(tmp_path)
    home = home_text.replace("/{tmp}", str(tmp_path)).replace("{tmp}", str(tmp_path))
    monkeypatch.setenv("HOME", home)
    if config and not home.startswith("~"):
        (pathlib.Path(home) / ".nolvexa").mkdir(parents=True, exist_ok=True)
        (pathlib.Path(home) / ".nolvexa" / "config.json").write_text('{"data_dir": "data"}', encoding="utf-8")

    def expected(leaf):
        def steps():
            root = pathlib.Path.home() / ".nolvexa"
            if (root / "config.json").exists():
                root = pathlib.Path(str(pathlib.Path.home() / "data"))
            return root / leaf
        return outcome(lambda: str(steps()))

    def made(construct):
        return outcome(lambda: str(construct().base_dir))

    assert made(pc.PortalCatalog) == expected("sites")
    assert made(lv.LoginVaultManager) == expected("login_vaults")
    if outcome(pc.PortalCatalog)[0] == "returned":
        assert type(pc.PortalCatalog().base_dir) is type(pathlib.Path())
    # With os.path.expanduser wrapped, pathlib's own steps run: the same.
    own = os.path.expanduser
    calls = []
    monkeypatch.setattr(os.path, "expanduser", lambda path: calls.append(path) or own(path))
    assert made(pc.PortalCatalog) == expected("sites")
    assert calls


class Home(str):
    """A HOME value in a caller's os.environ: its rstrip() gives itself and
    `+` gives `joined`, so that os.path.expanduser("~") returns that."""

    def __new__(cls, joined):
        home = super().__new__(cls, "/unused")
        home.joined = joined
        return home

    def rstrip(self, chars=None):
        return self

    def __add__(self, other):
        return self.joined


class Text(str):
    pass


@pytest.mark.parametrize("joined", [["h"], ("h",), b"/h", 5, Text("{tmp}/h")],
                         ids=["list", "tuple", "bytes", "int", "str-subclass"])
def test_a_home_that_is_not_plain_text_takes_pathlibs_steps(tmp_path, monkeypatch, outcome, joined):
    if isinstance(joined, Text):
        joined = Text(joined.replace("{tmp}", str(tmp_path)))
    monkeypatch.setattr(os, "environ", {"HOME": Home(joined)})

    def expected(leaf):
        return outcome(lambda: str(pathlib.Path.home() / ".nolvexa" / leaf))

    assert outcome(lambda: str(pc.PortalCatalog().base_dir)) == expected("sites")
    assert outcome(lambda: str(lv.LoginVaultManager().base_dir)) == expected("login_vaults")
