"""Every Python-visible function and class reads exactly as the recorded
description in tests/data/functions.json: the order of the module and class
namespaces, each function's names, signature, annotations, defaults, code
object fields, docstring and help() text, and each class's help() text.

The record was taken from the build before the functions' declarations were
reorganised, so a change in how they are declared cannot change what Python
code sees. To record it again after an intended change of the interface:
    python -P tests/test_function_record.py > tests/data/functions.json
"""

import functools
import inspect
import json
import pathlib
import pydoc
import sys

import pytest

import core.login_vault
import core.portal_catalog

RECORD = pathlib.Path(__file__).parent / "data" / "functions.json"
MODULES = [core.portal_catalog, core.login_vault]
CODE_FIELDS = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames", "co_flags", "co_name",
               "co_qualname"]


def is_ours(obj):
    return inspect.isfunction(obj) and type(obj) is not type(is_ours)


def describe_function(function):
    return {
        "qualname": function.__qualname__,
        "name": function.__name__,
        "module": function.__module__,
        "signature": str(inspect.signature(function)),
        "annotations": list(function.__annotations__.items()),
        "defaults": repr(function.__defaults__),
        "kwdefaults": repr(function.__kwdefaults__),
        "code": {field: getattr(function.__code__, field) for field in CODE_FIELDS},
        "doc": function.__doc__,
        "help": pydoc.render_doc(function, renderer=pydoc.plaintext),
    }


def describe_module(module):
    namespace = vars(module)
    classes = {name: value for name, value in namespace.items()
               if isinstance(value, type) and value.__module__ == module.__name__}
    return {
        "names": list(namespace),
        "functions": [describe_function(value) for value in namespace.values() if is_ours(value)],
        "classes": {
            name: {
                "names": list(vars(cls)),
                "help": pydoc.render_doc(cls, renderer=pydoc.plaintext),
                "methods": [describe_function(value) for value in vars(cls).values() if is_ours(value)],
            }
            for name, cls in classes.items()
        },
    }


def describe():
    # Through JSON, so that tuples compare as the lists the record holds.
    return json.loads(json.dumps({module.__name__: describe_module(module) for module in MODULES}))


@functools.cache
def recorded():
    return json.loads(RECORD.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def now():
    return describe()


@pytest.mark.parametrize("module", [module.__name__ for module in MODULES])
def test_module_namespace_order_is_as_recorded(module, now):
    assert now[module]["names"] == recorded()[module]["names"]
    assert list(now[module]["classes"]) == list(recorded()[module]["classes"])


def class_cases():
    for module, described in recorded().items():
        for name in described["classes"]:
            yield pytest.param(module, name, id=f"{module}.{name}")


@pytest.mark.parametrize("module, name", list(class_cases()))
def test_class_body_order_and_help_are_as_recorded(module, name, now):
    current, before = now[module]["classes"][name], recorded()[module]["classes"][name]
    assert current["names"] == before["names"]
    assert current["help"] == before["help"]


def functions(described):
    """qualname -> description, for every function of every module."""
    found = {}
    for module in described.values():
        for function in [*module["functions"], *(m for cls in module["classes"].values() for m in cls["methods"])]:
            found[function["qualname"]] = function
    return found


@pytest.mark.parametrize("qualname", list(functions(recorded())))
def test_function_reads_as_recorded(qualname, now):
    assert functions(now).get(qualname) == functions(recorded())[qualname]


if __name__ == "__main__":
    json.dump(describe(), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
