"""Every Python-visible function and class has the interface recorded in
tests/data/functions.json, and reads exactly as Python code of that
interface reads on the running interpreter.

The record holds only what no interpreter release changes: the order of the
module and class namespaces, and each function's names, parameters (kind,
string annotation, default), return annotation and docstring, and each
class's docstring. From it the test writes the Python twin of each module
(`class PortalCatalog: def get_site(self, name: 'str') -> ...: "doc"`),
has the running interpreter compile it, and compares what our functions and
classes show (signature, annotations in every format, defaults, code object
fields, help() text, type hints) with what the twins show. So a change in how
the functions are declared cannot change what Python code sees, and neither
can a release that renders or stores annotations differently.

The record was taken from the build before the functions' declarations were
reorganised. To record it again after an intended change of the interface:
    python -P tests/test_function_record.py > tests/data/functions.json
"""

import functools
import inspect
import json
import pathlib
import pydoc
import sys
import typing

import pytest

import core.login_vault
import core.portal_catalog

try:
    import annotationlib
except ImportError:  # before 3.14: annotations are a plain dict
    annotationlib = None

RECORD = pathlib.Path(__file__).parent / "data" / "functions.json"
MODULES = [core.portal_catalog, core.login_vault]
CODE_FIELDS = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames", "co_flags", "co_name",
               "co_qualname"]


def is_ours(obj):
    return inspect.isfunction(obj) and type(obj) is not type(is_ours)


# ---- the recorded interface -------------------------------------------------

def interface_of_function(function):
    annotations = function.__annotations__
    empty = inspect.Parameter.empty
    return {
        "qualname": function.__qualname__,
        "name": function.__name__,
        "module": function.__module__,
        "parameters": [
            {"name": p.name, "kind": p.kind.name, "annotation": annotations.get(p.name),
             "default": None if p.default is empty else repr(p.default)}
            for p in inspect.signature(function).parameters.values()
        ],
        "returns": annotations.get("return"),
        "doc": function.__doc__,
    }


def interface_of_module(module):
    # eval() enters __builtins__ into a namespace that lacks it, so a
    # typing.get_type_hints() of one of the functions may have added it.
    namespace = {name: value for name, value in vars(module).items() if name != "__builtins__"}
    classes = {name: value for name, value in namespace.items()
               if isinstance(value, type) and value.__module__ == module.__name__}
    return {
        "names": list(namespace),
        "functions": [interface_of_function(value) for value in namespace.values() if is_ours(value)],
        "classes": {
            name: {
                "names": list(vars(cls)),
                "doc": cls.__doc__,
                "methods": [interface_of_function(value) for value in vars(cls).values() if is_ours(value)],
            }
            for name, cls in classes.items()
        },
    }


def interface():
    # Through JSON, so that it compares as the record reads.
    return json.loads(json.dumps({module.__name__: interface_of_module(module) for module in MODULES}))


@functools.cache
def recorded():
    return json.loads(RECORD.read_text(encoding="utf-8"))


# ---- the Python twins of the recorded interface ------------------------------

def parameter_source(parameter):
    text = {"VAR_POSITIONAL": "*", "VAR_KEYWORD": "**"}.get(parameter["kind"], "") + parameter["name"]
    if parameter["annotation"] is not None:
        text += f": {parameter['annotation']!r}"
    if parameter["default"] is not None:
        text += (" = " if parameter["annotation"] is not None else "=") + parameter["default"]
    return text


def parameters_source(parameters):
    kinds = [p["kind"] for p in parameters]
    parts = []
    for i, parameter in enumerate(parameters):
        if parameter["kind"] == "KEYWORD_ONLY" and "VAR_POSITIONAL" not in kinds and "KEYWORD_ONLY" not in kinds[:i]:
            parts.append("*")
        parts.append(parameter_source(parameter))
        if parameter["kind"] == "POSITIONAL_ONLY" and "POSITIONAL_ONLY" not in kinds[i + 1:]:
            parts.append("/")
    return ", ".join(parts)


def function_source(function, indent=""):
    returns = f" -> {function['returns']!r}" if function["returns"] is not None else ""
    return (f"{indent}def {function['name']}({parameters_source(function['parameters'])}){returns}:\n"
            f"{indent}    {function['doc']!r}\n")


def module_source(described):
    source = ""
    for name, cls in described["classes"].items():
        source += f"class {name}:\n    {cls['doc']!r}\n"
        source += "".join(function_source(method, "    ") for method in cls["methods"])
    return source + "".join(function_source(function) for function in described["functions"])


@functools.cache
def twin_namespace(module_name):
    """The twins, as the running interpreter defines them in (a copy of) the module's namespace.
    What they bind goes to a namespace of its own, so that their annotations
    name the module's classes, as ours do."""
    module = sys.modules[module_name]
    defined = {}
    exec(compile(module_source(recorded()[module_name]), module.__file__, "exec"), dict(vars(module)), defined)
    return defined


def resolve(namespace, qualname):
    obj = namespace[qualname.split(".")[0]]
    for part in qualname.split(".")[1:]:
        obj = vars(obj)[part]
    return obj


def outcome(call, *args, **kwargs):
    try:
        return "returns", call(*args, **kwargs)
    except Exception as e:
        return type(e).__name__, str(e)


def reading(function):
    """What Python code sees of a function, on this interpreter."""
    seen = {
        "names": (function.__qualname__, function.__name__, function.__module__),
        "signature": str(inspect.signature(function)),
        "annotations": list(function.__annotations__.items()),
        "defaults": (repr(function.__defaults__), repr(function.__kwdefaults__)),
        "code": {field: getattr(function.__code__, field) for field in CODE_FIELDS},
        "doc": function.__doc__,
        "help": pydoc.render_doc(function, renderer=pydoc.plaintext),
        "type hints": outcome(typing.get_type_hints, function),
        "has __annotate__": hasattr(function, "__annotate__"),
    }
    if annotationlib is not None:
        for format in annotationlib.Format:
            seen[f"annotations as {format.name}"] = outcome(annotationlib.get_annotations, function, format=format)
            seen[f"signature as {format.name}"] = outcome(
                lambda: str(inspect.signature(function, annotation_format=format)))
            seen[f"__annotate__({format.name})"] = outcome(function.__annotate__, format)
    return seen


# ---- the tests -------------------------------------------------------------------

@pytest.mark.parametrize("module", [module.__name__ for module in MODULES])
def test_module_namespace_order_is_as_recorded(module):
    now = interface()[module]
    assert now["names"] == recorded()[module]["names"]
    assert list(now["classes"]) == list(recorded()[module]["classes"])


def class_cases():
    for module, described in recorded().items():
        for name in described["classes"]:
            yield pytest.param(module, name, id=f"{module}.{name}")


@pytest.mark.parametrize("module, name", list(class_cases()))
def test_class_reads_as_its_python_twin(module, name):
    now, before = interface()[module]["classes"][name], recorded()[module]["classes"][name]
    assert (now["names"], now["doc"]) == (before["names"], before["doc"])
    ours, twin = getattr(sys.modules[module], name), twin_namespace(module)[name]
    assert pydoc.render_doc(ours, renderer=pydoc.plaintext) == pydoc.render_doc(twin, renderer=pydoc.plaintext)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))


def functions(described):
    """qualname -> (module, interface), for every function of every module."""
    found = {}
    for module, contents in described.items():
        for function in [*contents["functions"], *(m for cls in contents["classes"].values() for m in cls["methods"])]:
            found[function["qualname"]] = module, function
    return found


@pytest.mark.parametrize("qualname", list(functions(recorded())))
def test_function_has_the_recorded_interface_and_reads_as_its_python_twin(qualname):
    module, before = functions(recorded())[qualname]
    assert functions(interface()).get(qualname) == (module, before)
    ours = resolve(vars(sys.modules[module]), qualname)
    twin = resolve(twin_namespace(module), qualname)
    assert reading(ours) == reading(twin)


if __name__ == "__main__":
    json.dump(interface(), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
