"""The modules install as a portion of the host application's package `core`:
their wheel holds the two compiled modules and their stubs and nothing the
host's package has itself, it leaves an installed host byte for byte, the
modules log through the host's logger, and without a host the import fails
with the interpreter's own error and a note. The tests import the installed
build, never the source tree."""

import hashlib
import importlib.machinery
import importlib.metadata
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import tomllib
import urllib.parse
import urllib.request
import zipfile

import pytest

# Every case builds or installs distributions into fresh virtual environments.
VENVS = pytest.mark.posix("needs venv and pip, which the embeddable Windows interpreter the tests run under lacks")

import core
import core.login_vault
import core.portal_catalog

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCE_TREE = ROOT / "src"
EXTENSION = importlib.machinery.EXTENSION_SUFFIXES[0]
MODULES = ["portal_catalog", "login_vault"]
WHEEL_FILES = {f"core/{m}{suffix}" for m in MODULES for suffix in (EXTENSION, ".pyi")}


def test_the_modules_are_the_compiled_ones_of_the_installed_package():
    for module in (core.portal_catalog, core.login_vault):
        path = pathlib.Path(module.__file__).resolve()
        assert path.name.endswith(EXTENSION) and path.parent == pathlib.Path(core.__file__).resolve().parent
        assert SOURCE_TREE not in path.parents


# The system calls a build for this platform makes; `make test-fallback`
# asks for the build without the Linux-only ones.
PLATFORM_CALLS = {"linux": "linux", "darwin": "macos", "win32": "windows"}


def test_both_modules_are_the_build_of_this_platform_or_the_one_asked_for(system_calls):
    expected = os.environ.get("NOLVEXA_EXPECT_SYSTEM_CALLS") or PLATFORM_CALLS[sys.platform]
    assert system_calls == expected
    if not sys.platform == "win32":
        for module in (core.portal_catalog, core.login_vault):
            with open(module.__file__, "rb") as f:
                assert f"nolvexa-system-calls={expected}\0".encode() in f.read()


def installed_wheel():
    """The wheel file this environment's nolvexa-core was installed from."""
    direct_url = importlib.metadata.distribution("nolvexa-core").read_text("direct_url.json")
    url = json.loads(direct_url).get("url", "") if direct_url else ""
    path = pathlib.Path(urllib.request.url2pathname(urllib.parse.urlparse(url).path)) if url.startswith("file:") else None
    if path is None or path.suffix != ".whl" or not path.is_file():
        reason = f"nolvexa-core was not installed from a wheel file that still exists ({url or 'no direct_url.json'})"
        if os.environ.get("CI"):
            pytest.fail(reason + "; make test installs it from one")
        pytest.skip(reason)
    return path


def test_the_wheel_holds_the_two_modules_and_their_stubs_and_nothing_else():
    with zipfile.ZipFile(installed_wheel()) as wheel:
        files = {n for n in wheel.namelist() if not n.endswith("/")}  # a zip may list its folders too
    assert {n for n in files if not n.split("/")[0].endswith(".dist-info")} == WHEEL_FILES
    installed = {str(f) for f in importlib.metadata.files("nolvexa-core") if not f.parts[0].endswith(".dist-info")}
    assert installed == WHEEL_FILES


@pytest.mark.parametrize("distribution", ["nolvexa-core", "nolvexa-core-host", "nolvexa-core-stubs"])
def test_every_distribution_is_mit_licensed_and_of_one_version(distribution):
    # host/ and stubs/ are projects of their own and hold copies of the
    # license text; a stale copy would ship in their wheels.
    installed = importlib.metadata.distribution(distribution)
    assert installed.metadata["License-Expression"] == "MIT"
    assert installed.metadata.get_all("License-File") == ["LICENSE"]
    assert installed.read_text("licenses/LICENSE") == (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert installed.version == importlib.metadata.version("nolvexa-core")


# ---- installed beside a host, and without one ------------------------------

TOY_HOST = {
    "core/__init__.py": '"""The toy host application\'s own package."""\nAPP_NAME = "toy"\n',
    "core/logger.py": textwrap.dedent('''\
        """The toy host's logger: appends "name|level|message" lines to $TOY_LOG."""
        import os


        class FileLogger:
            def __init__(self, name):
                self.name = name

            def _log(self, level, message):
                with open(os.environ["TOY_LOG"], "a", encoding="utf-8") as f:
                    f.write(f"{self.name}|{level}|{message}\\n")

            def debug(self, message):
                self._log("debug", message)

            def info(self, message):
                self._log("info", message)

            def warning(self, message):
                self._log("warning", message)

            def error(self, message):
                self._log("error", message)


        def get_logger(name):
            return FileLogger(name)
        '''),
    "core/py.typed": "",
    "core/settings.py": "DATA = 'the host keeps its own modules here'\n",
}


def write_wheel(directory, distribution, files):
    """A minimal wheel of pure-Python `files` (path -> text)."""
    dist_info = f"{distribution}-1.0.dist-info"
    contents = {path: text.encode() for path, text in files.items()}
    contents[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {distribution}\nVersion: 1.0\n".encode()
    contents[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [f"{path},sha256={hashlib.sha256(data).hexdigest()},{len(data)}" for path, data in contents.items()]
    contents[f"{dist_info}/RECORD"] = ("\n".join(record + [f"{dist_info}/RECORD,,"]) + "\n").encode()
    path = directory / f"{distribution}-1.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in contents.items():
            wheel.writestr(name, data)
    return path


class Environment:
    """A fresh virtual environment that pip installs into from outside."""

    def __init__(self, root):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True, timeout=120)
        self.python = root / "bin" / "python"
        self.site_packages = pathlib.Path(self.run("import sysconfig; print(sysconfig.get_path('platlib'))").stdout.strip())

    def pip(self, *args):
        result = subprocess.run([sys.executable, "-m", "pip", "--python", str(self.python), "--disable-pip-version-check",
                                 "--quiet", *args], capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr

    def install(self, *wheels):
        self.pip("install", "--no-deps", "--no-index", *map(str, wheels))

    def run(self, code, **env):
        return subprocess.run([str(self.python), "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, **env))


def snapshot(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and "__pycache__" not in p.parts}


def copy_host_tree(root):
    for path, text in TOY_HOST.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


LOGGING_CHECK = """
    import core, core.portal_catalog, core.login_vault
    core.portal_catalog.PortalCatalog()
    core.login_vault.LoginVaultManager()
    print(core.APP_NAME, core.portal_catalog.__file__, core.login_vault.__file__, sep="\\n")
"""


@VENVS
@pytest.mark.parametrize("where", ["site-packages", "source tree, extend_path", "source tree, modules beside"])
def test_installed_beside_a_host_the_wheel_keeps_its_files_and_logs_through_its_logger(tmp_path, home, where):
    wheel = installed_wheel()
    env = Environment(tmp_path / "venv")
    host_root = tmp_path / "app"
    if where == "site-packages":
        env.install(write_wheel(tmp_path, "toy_host", TOY_HOST))
        host_package = env.site_packages / "core"
        before = snapshot(env.site_packages)
        env.install(wheel)
        after = snapshot(env.site_packages)
        assert {k: after.get(k) for k in before} == before
        assert set(after) - set(before) == WHEEL_FILES | {k for k in after if k.startswith("nolvexa_core-")}
    else:
        copy_host_tree(host_root)
        host_package = host_root / "core"
        if where == "source tree, extend_path":
            # What the README asks of a host whose `core` lives outside site-packages.
            init = host_package / "__init__.py"
            init.write_text("import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n" + init.read_text())
            env.install(wheel)
        else:
            with zipfile.ZipFile(wheel) as archive:
                for name in WHEEL_FILES:
                    (host_root / name).write_bytes(archive.read(name))
        before = snapshot(host_package)

    log = tmp_path / "host.log"
    result = env.run(LOGGING_CHECK, TOY_LOG=str(log), PYTHONPATH=str(host_root) if host_root.exists() else "")
    assert result.returncode == 0, result.stderr
    app, *module_files = result.stdout.splitlines()
    assert app == "toy"
    module_dir = env.site_packages / "core" if where != "source tree, modules beside" else host_package
    assert [pathlib.Path(f).parent for f in module_files] == [module_dir, module_dir]
    assert [line.split("|")[:2] for line in log.read_text().splitlines()] == [
        ["nolvexa.core.portal_catalog", "debug"], ["nolvexa.core.login_vault", "debug"]]
    if where != "site-packages":
        assert snapshot(host_package) == before
    else:
        env.pip("uninstall", "--yes", "nolvexa-core")
        assert snapshot(env.site_packages) == before


IMPORT_ERROR = """
    import importlib, json, sys
    try:
        importlib.import_module(sys.argv[1])
    except BaseException as e:
        print(json.dumps([type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "__notes__", [])]))
"""


def import_error(env, module, **extra):
    result = subprocess.run([str(env.python), "-P", "-c", textwrap.dedent(IMPORT_ERROR), module],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ, **extra))
    assert result.returncode == 0 and result.stdout, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def without_host(tmp_path_factory):
    env = Environment(tmp_path_factory.mktemp("no-host") / "venv")
    env.install(installed_wheel())
    return env


@VENVS
@pytest.mark.parametrize("module", ["core.portal_catalog", "core.login_vault"])
def test_without_a_host_the_import_fails_with_the_interpreters_error_and_a_note(without_host, module):
    kind, message, name, notes = import_error(without_host, module)
    assert [kind, message, name] == import_error(without_host, "core.logger")[:3]
    assert kind == "ModuleNotFoundError" and name == "core.logger"
    assert len(notes) == 1 and "host application" in notes[0]
    # What to install without an application, and where it comes from: the
    # file `make dist` leaves for the host project of this source tree.
    host = tomllib.loads((ROOT / "host" / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    host_wheel = f"dist/{host['name'].replace('-', '_')}-{host['version']}-py3-none-any.whl"
    assert host_wheel in notes[0] and "make dist" in notes[0] and "pip install ./host" in notes[0]


@VENVS
@pytest.mark.parametrize("module", ["core.portal_catalog", "core.login_vault"])
def test_a_host_logger_failing_on_its_own_import_is_reported_unchanged(without_host, module, tmp_path):
    host = tmp_path / "app"
    copy_host_tree(host)
    (host / "core" / "__init__.py").write_text("import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n")
    (host / "core" / "logger.py").write_text("import a_module_the_host_lacks\n")
    got = import_error(without_host, module, PYTHONPATH=str(host))
    assert got == import_error(without_host, "core.logger", PYTHONPATH=str(host))
    assert got[:3] == ["ModuleNotFoundError", "No module named 'a_module_the_host_lacks'", "a_module_the_host_lacks"]
