"""The modules install as a portion of the host application's package `core`:
their wheel holds the two compiled modules and their stubs in a directory of
its own, and the start-up finder that imports them as core.portal_catalog and
core.login_vault, nothing the host's package has itself; it leaves an
installed host byte for byte, the modules log through the host's logger, and
without a host the import fails with the interpreter's own error and a note.
The tests import the installed build, never the source tree. Hosts installed
every other way: test_host_layouts.py."""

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
import typing
import urllib.parse
import urllib.request
import zipfile
from unittest import mock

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
MODULE_DIR = "nolvexa_core.modules"
FINDER = {"nolvexa_core.pth", "_nolvexa_core_finder.py"}
WHEEL_FILES = {f"{MODULE_DIR}/{m}{suffix}" for m in MODULES for suffix in (EXTENSION, ".pyi")} | FINDER


def test_the_modules_are_the_compiled_ones_of_the_installed_package():
    installed = importlib.metadata.distribution("nolvexa-core").locate_file(MODULE_DIR)
    for module in (core.portal_catalog, core.login_vault):
        path = pathlib.Path(module.__file__).resolve()
        assert path.name.endswith(EXTENSION) and path.parent == pathlib.Path(installed).resolve()
        assert SOURCE_TREE not in path.parents
        assert module.__spec__.parent == "core"
    # The host's own package, not a namespace portion of the wheel's.
    assert core.__file__ is not None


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
    installed = {str(f) for f in importlib.metadata.files("nolvexa-core")
                 if not f.parts[0].endswith(".dist-info") and "__pycache__" not in f.parts}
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
    # The interpreters the classifiers name are the ones the modules support.
    versions = {c.rpartition(" :: ")[2] for c in installed.metadata.get_all("Classifier") or []
                if c.startswith("Programming Language :: Python :: 3.")}
    assert versions == {"3.13", "3.14", "3.15"}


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
        assert set(after) - set(before) == WHEEL_FILES | {k for k in after if k.startswith("nolvexa_core-")
                                                          or k.startswith("__pycache__/_nolvexa_core_finder.")}
    else:
        copy_host_tree(host_root)
        host_package = host_root / "core"
        if where == "source tree, extend_path":
            # What the README asks of a host whose `core` lives outside site-packages.
            init = host_package / "__init__.py"
            init.write_text("import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n" + init.read_text())
            env.install(wheel)
        else:
            # A host that carries copies of the modules beside its own files
            # gets those, not the ones its environment has.
            env.install(wheel)
            with zipfile.ZipFile(wheel) as archive:
                for name in WHEEL_FILES - FINDER:
                    (host_package / name.rpartition("/")[2]).write_bytes(archive.read(name))
        before = snapshot(host_package)

    log = tmp_path / "host.log"
    result = env.run(LOGGING_CHECK, TOY_LOG=str(log), PYTHONPATH=str(host_root) if host_root.exists() else "")
    assert result.returncode == 0, result.stderr
    app, *module_files = result.stdout.splitlines()
    assert app == "toy"
    module_dir = env.site_packages / MODULE_DIR if where != "source tree, modules beside" else host_package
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


# ---- every way a host application installs its `core` ----------------------
#
# Each host is a real project built by its backend from PyPI into a venv of
# its own, and checked with the modules' wheel installed first, then
# removed, then installed after it, then with the host removed. The backends
# are downloaded once into a local wheelhouse; the environments are made side
# by side, each test then reads what its one saw.

BACKENDS = ["setuptools>=64", "hatchling>=1.21", "pdm-backend>=2.1", "editables>=0.5", "uv>=0.4"]

PYPROJECTS = {
    "setuptools": """\
        [build-system]
        requires = ["setuptools>=64"]
        build-backend = "setuptools.build_meta"
        [project]
        name = "toy-host"
        version = "1.0"
        [tool.setuptools]
        packages = ["core"]
        {extra}""",
    "hatchling": """\
        [build-system]
        requires = ["hatchling>=1.21"]
        build-backend = "hatchling.build"
        [project]
        name = "toy-host"
        version = "1.0"
        [tool.hatch.build.targets.wheel]
        packages = ["core"]
        {extra}""",
    "pdm-backend": """\
        [build-system]
        requires = ["pdm-backend>=2.1"]
        build-backend = "pdm.backend"
        [project]
        name = "toy-host"
        version = "1.0"
        [tool.pdm.build]
        includes = ["core"]
        {extra}""",
}


class Layout(typing.NamedTuple):
    backend: str = ""           # a PYPROJECTS key; "" for a host that is only a source tree
    installer: str = "pip"      # "pip -e", "pip", "uv -e"
    src: bool = False           # the package under src/
    extra: str = ""             # more pyproject.toml, or config settings after "--config-settings="
    reached: str = ""           # how a source-tree host is found: "PYTHONPATH", "sys.path", "import hook"
    namespace: bool = False     # the host's core has no __init__.py


LAYOUTS = {
    "setuptools, regular install": Layout("setuptools", "pip"),
    "setuptools flat, editable (import hook)": Layout("setuptools", "pip -e"),
    "setuptools flat, editable strict": Layout("setuptools", "pip -e", extra="--config-settings=editable_mode=strict"),
    "setuptools flat, editable compat": Layout("setuptools", "pip -e", extra="--config-settings=editable_mode=compat"),
    "setuptools src, editable": Layout("setuptools", "pip -e", src=True),
    "setuptools src, editable strict": Layout("setuptools", "pip -e", src=True,
                                              extra="--config-settings=editable_mode=strict"),
    "setuptools src, editable compat": Layout("setuptools", "pip -e", src=True,
                                              extra="--config-settings=editable_mode=compat"),
    "hatchling, editable": Layout("hatchling", "pip -e"),
    "hatchling, editable dev-mode-exact (import hook)": Layout("hatchling", "pip -e", extra="dev-mode-exact = true"),
    "pdm-backend, editable": Layout("pdm-backend", "pip -e"),
    "pdm-backend, editable editables (import hook)": Layout("pdm-backend", "pip -e",
                                                           extra='editable-backend = "editables"'),
    "uv pip, setuptools flat editable (import hook)": Layout("setuptools", "uv -e"),
    "source tree on PYTHONPATH": Layout(reached="PYTHONPATH"),
    "source tree put on sys.path": Layout(reached="sys.path"),
    "source tree found by the host's own import hook, added at run time": Layout(reached="import hook"),
    "namespace package core on PYTHONPATH": Layout(reached="PYTHONPATH", namespace=True),
    "namespace package core, setuptools regular install": Layout(
        "setuptools", "pip", namespace=True, extra="[tool.setuptools.packages.find]\nnamespaces = true\ninclude = [\"core\"]"),
}

# Run in each environment: what `core`, a module of the host's and the two
# modules are, and the modules' log lines through the host's logger.
LAYOUT_CHECK = """
    import importlib, json, os, sys
    tree = os.environ.get("TOY_TREE", "")
    if tree and os.environ["TOY_REACHED"] == "sys.path":
        sys.path.insert(0, tree)
    elif tree and os.environ["TOY_REACHED"] == "import hook":
        import importlib.util

        class HostFinder:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "core":
                    return importlib.util.spec_from_file_location(
                        name, os.path.join(tree, "core", "__init__.py"),
                        submodule_search_locations=[os.path.join(tree, "core")])
                return None

        sys.meta_path.append(HostFinder)
    seen = {}
    for name in ("core", "core.settings", "core.portal_catalog", "core.login_vault"):
        try:
            module = importlib.import_module(name)
        except ImportError as e:
            seen[name] = [type(e).__name__, e.name, getattr(e, "__notes__", [])]
        else:
            file = getattr(module, "__file__", None)
            source = open(file, encoding="utf-8").read() if file and file.endswith(".py") else None
            seen[name] = [file, getattr(module, "APP_NAME", None), source]
    if "core.portal_catalog" in sys.modules:
        sys.modules["core.portal_catalog"].PortalCatalog()
        sys.modules["core.login_vault"].LoginVaultManager()
    print(json.dumps(seen))
"""


@pytest.fixture(scope="module")
def wheelhouse(tmp_path_factory):
    """The build backends, from the package index once, for pip --no-index."""
    folder = tmp_path_factory.mktemp("wheelhouse")
    result = subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
                             "--only-binary=:all:", "--dest", str(folder), *BACKENDS],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    uv_wheel, = folder.glob("uv-*.whl")
    with zipfile.ZipFile(uv_wheel) as archive:
        member, = [n for n in archive.namelist() if n.endswith(".data/scripts/uv")]
        uv = tmp_path_factory.mktemp("uv") / "uv"
        uv.write_bytes(archive.read(member))
    uv.chmod(0o755)
    return folder, uv


def write_host_project(root, layout):
    files = {k: v for k, v in TOY_HOST.items() if not (layout.namespace and k == "core/__init__.py")}
    package_root = root / "src" if layout.src else root
    for path, text in files.items():
        (package_root / path).parent.mkdir(parents=True, exist_ok=True)
        (package_root / path).write_text(text)
    if layout.backend:
        extra = "" if layout.extra.startswith("--") else layout.extra
        text = textwrap.dedent(PYPROJECTS[layout.backend]).replace("{extra}", extra)
        if layout.src:
            text += '[tool.setuptools.package-dir]\n"" = "src"\n'
        if layout.namespace:
            text = text.replace('packages = ["core"]\n', "")
        (root / "pyproject.toml").write_text(text)
    return package_root


def exercise_layout(layout, root, wheel, wheelhouse):
    """The layout's four states, in order, as LAYOUT_CHECK saw them."""
    folder, uv = wheelhouse
    private = {"HOME": str(root / "home"), "UV_CACHE_DIR": str(root / "uv-cache"), "PIP_NO_CACHE_DIR": "1",
               "TOY_LOG": str(root / "host.log"), "TOY_REACHED": layout.reached}
    (root / "home").mkdir(parents=True)
    env = Environment(root / "venv")
    tree = write_host_project(root / "app", layout)
    index = ["--no-index", "--find-links", str(folder)]
    settings = [layout.extra] if layout.extra.startswith("--") else []

    def pip(*args):
        result = subprocess.run([sys.executable, "-m", "pip", "--python", str(env.python), "--disable-pip-version-check",
                                 "--quiet", *args], capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, **private))
        assert result.returncode == 0, result.stdout + result.stderr

    def install_host():
        if layout.installer == "uv -e":
            result = subprocess.run([str(uv), "pip", "install", "--quiet", "--python", str(env.python), *index,
                                     "-e", str(root / "app")], capture_output=True, text=True, timeout=300,
                                    env=dict(os.environ, **private))
            assert result.returncode == 0, result.stdout + result.stderr
        elif layout.backend:
            editable = ["-e"] if layout.installer == "pip -e" else []
            pip("install", *index, *settings, *editable, str(root / "app"))

    def check(host_present):
        extra = {"TOY_TREE": str(tree)} if layout.reached and host_present else {}
        if layout.reached == "PYTHONPATH" and host_present:
            extra["PYTHONPATH"] = str(tree)
        result = env.run(LAYOUT_CHECK, **private, **extra)
        assert result.returncode == 0, result.stderr
        log = root / "host.log"
        lines = log.read_text().splitlines() if log.exists() else []
        log.unlink(missing_ok=True)
        return json.loads(result.stdout), [line.split("|")[:2] for line in lines]

    states = {}
    pip("install", "--no-deps", "--no-index", str(wheel))
    install_host()
    states["wheel, then host"] = check(True)
    pip("uninstall", "--yes", "nolvexa-core")
    states["host alone"] = check(True)
    pip("install", "--no-deps", "--no-index", str(wheel))
    states["host, then wheel"] = check(True)
    if layout.backend:
        pip("uninstall", "--yes", "toy-host")
    states["wheel alone"] = check(False)
    return env.site_packages, states


@pytest.fixture(scope="module")
def host_layouts(tmp_path_factory, wheelhouse):
    """Each layout's outcome (site-packages, states) or the exception it raised."""
    import concurrent.futures
    wheel = installed_wheel()
    base = tmp_path_factory.mktemp("layouts")
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        futures = {name: pool.submit(exercise_layout, layout, base / f"layout-{i}", wheel, wheelhouse)
                   for i, (name, layout) in enumerate(LAYOUTS.items())}
        return {name: (f.exception() or f.result()) for name, f in futures.items()}


@VENVS
@pytest.mark.once
@pytest.mark.parametrize("name", LAYOUTS)
def test_the_modules_import_under_every_kind_of_host_install_and_each_survives_the_others_removal(host_layouts, name):
    outcome = host_layouts[name]
    if isinstance(outcome, BaseException):
        raise outcome
    site_packages, states = outcome
    layout = LAYOUTS[name]
    modules = site_packages / MODULE_DIR
    # The host's __init__.py ran (or it has none).
    host_init = [None, None, None] if layout.namespace else [mock.ANY, "toy", TOY_HOST["core/__init__.py"]]
    host_settings = [mock.ANY, None, TOY_HOST["core/settings.py"]]
    for state in ("wheel, then host", "host, then wheel"):
        seen, log = states[state]
        assert seen["core"] == host_init and seen["core.settings"] == host_settings, state
        assert [pathlib.Path(seen[m][0]).parent for m in ("core.portal_catalog", "core.login_vault")] == [
            modules, modules], state
        assert log == [["nolvexa.core.portal_catalog", "debug"], ["nolvexa.core.login_vault", "debug"]], state
    seen, log = states["host alone"]
    assert seen["core"] == host_init and seen["core.settings"] == host_settings and log == []
    assert seen["core.portal_catalog"] == ["ModuleNotFoundError", "core.portal_catalog", []]
    # Without any core.logger: the interpreter's error and the note on what to install.
    seen, log = states["wheel alone"]
    kind, missing, notes = seen["core.portal_catalog"]
    assert [kind, missing, len(notes)] == ["ModuleNotFoundError", "core.logger", 1] and "host application" in notes[0]
    assert seen["core.settings"][:2] == ["ModuleNotFoundError", "core.settings"] and log == []
