"""Smoke test of an installed distribution, run in its environment.

Both modules must come from this environment's site-packages (the wheel's
own directory there, never a source tree), import under the host's package
`core`, whose __init__.py runs, log through the host's core.logger,
and do their basic work; the data root is a temporary home directory.
"""

import logging
import os
import pathlib
import sysconfig
import tempfile


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.getMessage()))


def main():
    collect = Collect()
    logging.getLogger("nolvexa").addHandler(collect)
    logging.getLogger("nolvexa").setLevel(logging.DEBUG)
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        import core.login_vault
        import core.portal_catalog

        package = pathlib.Path(sysconfig.get_path("platlib")) / "nolvexa_core.modules"
        for module in (core.portal_catalog, core.login_vault):
            assert pathlib.Path(module.__file__).parent == package, module.__file__
        assert core.__file__ is not None, "the host's core/__init__.py did not run"

        catalog = core.portal_catalog.get_portal_catalog()
        assert len(catalog.list_sites()) == 20
        profile = core.login_vault.get_login_vault_manager().get_profile("github")
        cookies = [{"name": "sid", "value": "1", "domain": "github.com", "expires": -1}]
        profile.save_cookies(cookies)
        assert profile.load_cookies() == cookies
        assert catalog.get_site("github")["display_name"] == "GitHub"
        assert [s["has_profile"] for s in catalog.list_sites() if s["name"] == "github"] == [True]
        assert pathlib.Path(home, ".nolvexa", "login_vaults", "github", "cookies.json").is_file()
    assert ("nolvexa.core.login_vault", "Saved 1 cookies (github)") in collect.records, collect.records
    assert any(name == "nolvexa.core.portal_catalog" for name, _ in collect.records), collect.records
    print(f"smoke test passed: {core.portal_catalog.__file__}, {core.login_vault.__file__}")


if __name__ == "__main__":
    main()
