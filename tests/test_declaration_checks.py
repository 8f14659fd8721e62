"""A module whose functions are declared wrongly fails to import, or to
compile, naming the function: a method declared but left out of its class's
order list, listed there without a declaration or listed twice, a function
declared twice, a method of a class the module does not define, a
module-level function declared but not bound or bound but not declared, and
a parameter list that Python would refuse or that is too long.

The faults are built into a small module of their own
(tests/children/misdeclared.cpp), compiled here against the same shared
layer as the real modules; a fault cannot be put into the installed build."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.posix("builds a C++ extension module, and the Windows run has no compiler")

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED = sorted((ROOT / "src" / "core" / "native" / "py").glob("*.cpp"))
MODULE = ROOT / "tests" / "children" / "misdeclared.cpp"

IMPORT_FAULTS = {
    "missing": "Widget.stop is declared but missing from the method order of Widget",
    "unknown": "Widget.jump is in the method order of Widget but not declared",
    "listed_twice": "Widget.spin is listed twice in the method order of Widget",
    "declared_twice": "Widget.spin is declared twice",
    "class_not_defined": "Gadget.spin is declared for a class the module does not define",
    "not_bound": "make_gadget is declared but the module does not bind it",
    "not_declared": "make_gadget is bound by the module but not declared",
}
COMPILE_FAULTS = {
    "too_many_parameters": "too many parameters for a native function",
    "required_after_default": "a parameter without a default follows one with a default",
}

IMPORT = """
try:
    import misdeclared
except ImportError as error:
    print("ImportError:", error)
else:
    widget = misdeclared.Widget()
    print([name for name in vars(misdeclared.Widget) if not name.startswith("__")], widget.spin(),
          misdeclared.make_widget.__qualname__, misdeclared.Widget.stop.__qualname__)
"""


def compiler_env():
    # The compiler runs without whatever this process preloads (the sanitizer
    # runtime under make test-sanitize).
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def compile_command(*args):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler on PATH to build the module with faults")
    return [compiler, "-std=c++20", "-fPIC", "-fvisibility=hidden", "-O0", f"-I{ROOT / 'src' / 'core'}",
            f"-I{sysconfig.get_path('include')}", *args]


def run(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, env=compiler_env())


def build(fault, directory, objects):
    target = directory / f"misdeclared{sysconfig.get_config_var('EXT_SUFFIX')}"
    defines = [f"-DFAULT_{fault.upper()}"] if fault else []
    return run(compile_command(*defines, "-shared", "-o", str(target), str(MODULE), *map(str, objects)))


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """fault (None: none) -> (the compiler's outcome, the directory of the module)."""
    shared = tmp_path_factory.mktemp("shared")
    commands = [compile_command("-c", str(source), "-o", str(shared / f"{source.stem}.o")) for source in SHARED]
    faults = [None, *IMPORT_FAULTS, *COMPILE_FAULTS]
    directories = {fault: tmp_path_factory.mktemp(fault or "sound") for fault in faults}
    with ThreadPoolExecutor() as pool:
        for command, built in zip(commands, pool.map(run, commands)):
            assert built.returncode == 0, f"{' '.join(command)}\n{built.stderr}"
        objects = [shared / f"{source.stem}.o" for source in SHARED]
        outcomes = pool.map(lambda fault: build(fault, directories[fault], objects), faults)
        return {fault: (outcome, directories[fault]) for fault, outcome in zip(faults, outcomes)}


def import_in_child(directory):
    result = subprocess.run([sys.executable, "-P", "-c", IMPORT], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=str(directory)))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_without_a_fault_the_module_imports_and_works(builds):
    built, directory = builds[None]
    assert built.returncode == 0, built.stderr
    assert import_in_child(directory) == "['spin', 'stop'] 42 make_widget Widget.stop"


@pytest.mark.parametrize("fault, message", IMPORT_FAULTS.items(), ids=list(IMPORT_FAULTS))
def test_a_fault_fails_the_import_naming_the_function(builds, fault, message):
    built, directory = builds[fault]
    assert built.returncode == 0, built.stderr
    assert import_in_child(directory) == f"ImportError: {message}"


@pytest.mark.parametrize("fault, message", COMPILE_FAULTS.items(), ids=list(COMPILE_FAULTS))
def test_a_parameter_list_the_function_type_cannot_take_does_not_compile(builds, fault, message):
    built, _ = builds[fault]
    assert built.returncode != 0
    assert message in built.stderr
