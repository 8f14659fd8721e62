"""Real browsers on real profiles: the Playwright and Selenium examples'
clients drive the system's Chromium (Debian's chromium and chromium-driver)
against the examples' login page on 127.0.0.1. Without a browser the tests
skip with the reason, except under CI, where they fail."""

import importlib.util
import os
import pathlib
import sys

import pytest

import core.login_vault

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def load_example(name):
    """An example file as a module, under its own name (the examples import local_site so)."""
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[name]
            raise
    return sys.modules[name]


local_site = load_example("local_site")


def require(what, found, hint):
    if not found:
        reason = f"{what} not found: {hint}"
        if os.environ.get("CI"):
            pytest.fail(reason + "; CI runs the browser tests and never skips them")
        pytest.skip(reason)
    return found


def require_client(package):
    """What the client of `package` needs: the package, Chromium and, for Selenium, chromedriver."""
    require(f"the Python package {package}", importlib.util.find_spec(package) is not None,
            "make test installs examples/requirements.txt")
    needs = [require("Chromium", local_site.find_chromium(), "install Debian's chromium, or set CHROMIUM")]
    if package == "selenium":
        needs.append(require("chromedriver", local_site.find_chromedriver(),
                             "install Debian's chromium-driver, or set CHROMEDRIVER"))
    return needs


# The sanitizer runtime that an instrumented test run preloads is not meant
# for a browser, its driver or Playwright's node process.


@pytest.fixture(autouse=True)
def browser_address_space():
    """Chromium reserves far more address space than the suite's limit
    (tests/conftest.py) allows, and its processes inherit the limit: lifted
    to the hard limit while a browser test runs."""
    if sys.platform == "win32":
        yield
        return
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.fixture(params=["playwright", "selenium"])
def client(request, monkeypatch):
    """One client of the examples, by the name of its package."""
    needs = require_client(request.param)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    if request.param == "playwright":
        made = load_example("playwright_login").PlaywrightClient(*needs)
        yield made
        made.close()
    else:
        yield load_example("selenium_login").SeleniumClient(*needs)


@pytest.fixture
def site():
    with local_site.LocalSite() as served:
        yield served


@pytest.fixture
def manager():
    return core.login_vault.get_login_vault_manager()


@pytest.fixture
def profile(manager, site):
    return manager.create_profile("local_wiki", display_name="Local wiki",
                                  login_url=site.url("/login"), detect_url=site.url("/account"))


@pytest.fixture
def client_requirements():
    """require_client, for the tests that start an example as a script."""
    return require_client
