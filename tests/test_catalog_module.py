"""The catalogue module as a whole: what importing binds, the
one-interpreter rule, and the calling conventions of every function."""

import ctypes
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import core.portal_catalog as pc

MODULE_NAMES = ["json", "os", "time", "Path", "Any", "Dict", "List", "Optional", "get_logger", "logger",
                "BUILTIN_SITES", "SITE_CATEGORIES", "PortalCatalog", "_registry", "get_portal_catalog"]

METHODS = ["__init__", "_load_custom_sites", "_ensure_loaded", "list_sites", "get_site", "get_categories",
           "get_all_site_names", "get_sites_by_category", "add_site", "update_site", "remove_site",
           "init_profiles", "to_summary", "_check_profile_exists"]


def run_python(code, home):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, encoding="utf-8", check=False)


def test_names_are_bound_in_order():
    import json, time, typing
    from core.logger import get_logger
    names = [n for n in vars(pc) if not (n.startswith("__") and n.endswith("__"))]
    assert names == MODULE_NAMES
    assert (pc.json, pc.os, pc.time, pc.Path) == (json, os, time, pathlib.Path)
    assert (pc.Any, pc.Dict, pc.List, pc.Optional) == (typing.Any, typing.Dict, typing.List, typing.Optional)
    assert pc.get_logger is get_logger
    assert pc.logger is get_logger("nolvexa.core.portal_catalog")
    assert pc._registry is None
    assert pc.get_portal_catalog.__module__ == "core.portal_catalog"


def test_import_touches_no_file_and_leaves_the_profile_module_alone(tmp_path):
    home = tmp_path / "fresh-home"
    home.mkdir()
    result = run_python("""
        import sys
        import core.portal_catalog as pc
        print(pc._registry, "core.login_vault" in sys.modules)
    """, home)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "False"]
    assert list(home.iterdir()) == []


def test_logger_comes_from_get_logger_called_once(tmp_path):
    result = run_python("""
        import sys, types
        calls = []
        fake = types.ModuleType("core.logger")
        def get_logger(*args, **kwargs):
            calls.append((args, kwargs))
            return "the logger"
        fake.get_logger = get_logger
        sys.modules["core.logger"] = fake
        import core.portal_catalog as pc
        print(calls, pc.logger)
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[(('nolvexa.core.portal_catalog',), {})] the logger"


def test_import_fails_when_get_logger_fails(tmp_path):
    result = run_python("""
        import sys, types
        fake = types.ModuleType("core.logger")
        def get_logger(name):
            raise LookupError("no logging here")
        fake.get_logger = get_logger
        sys.modules["core.logger"] = fake
        try:
            import core.portal_catalog
        except LookupError as e:
            print("LookupError", e)
    """, tmp_path)
    assert result.stdout.strip() == "LookupError no logging here", result.stderr


def test_class_shape_and_docstring():
    cls = pc.PortalCatalog
    assert cls.__bases__ == (object,) and "__slots__" not in vars(cls)
    assert [n for n in vars(cls) if n in METHODS or not n.startswith("__")] == METHODS
    assert cls.__module__ == "core.portal_catalog"
    assert cls.__doc__ == (
        "Unified website registry。\n\n"
        "Load order:\n"
        "1. BUILTIN_SITES (built-in, distributed with code)\n"
        "2. ~/.nolvexa/sites/*.json（User custom, can override built-in configuration）\n\n"
        "Usage:\n"
        "    catalog = PortalCatalog()\n"
        "    sites = catalog.list_sites()\n"
        "    gmail = catalog.get_site(\"gmail\")\n"
        "    catalog.add_site({\"name\": \"my_site\", \"display_name\": \"My Website\", \"category\": \"custom\"})\n"
        "    catalog.remove_site(\"my_site\")")


def test_module_docstring_describes_the_catalogue():
    doc = pc.__doc__
    assert "~/.nolvexa/sites/" in doc and "get_portal_catalog" in doc
    for category in pc.SITE_CATEGORIES:
        assert category in doc


def test_second_interpreter_is_refused(tmp_path):
    result = run_python("""
        import _interpreters
        import core.portal_catalog
        for kind in ((), ("legacy",)):
            interp = _interpreters.create(*kind)
            failure = _interpreters.exec(interp, "import core.portal_catalog")
            print(failure.type.__name__, failure.msg)
            _interpreters.destroy(interp)
    """, tmp_path)
    message = ("ImportError Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")
    assert result.stdout.splitlines() == [message, message], result.stderr


def test_reimport_returns_the_first_module_and_keeps_its_definition(monkeypatch):
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes, get_def.restype = [ctypes.py_object], ctypes.c_void_p

    class DefBase(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                    ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t)]

    definition = DefBase.from_address(get_def(pc))
    index = definition.m_index
    monkeypatch.delitem(sys.modules, "core.portal_catalog")
    import importlib
    again = importlib.import_module("core.portal_catalog")
    assert again is pc
    assert get_def(again) == ctypes.addressof(definition) and definition.m_index == index


def test_executing_the_definition_into_another_module_is_refused():
    import types
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes, get_def.restype = [ctypes.py_object], ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes, exec_def.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_int
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType("other"), get_def(pc))
    assert str(info.value) == ("Module 'portal_catalog' has already been imported. "
                               "Re-initialisation is not supported.")


# function, parameter names, annotations, defaults, docstring after the signature line
SIGNATURES = [
    ("__init__", ["self", "base_dir"], {"base_dir": "Optional[str]"}, (None,),
     "Args:\n    base_dir: CustomWebsiteConfigurationDirectory，Default ~/.nolvexa/sites/"),
    ("_load_custom_sites", ["self"], {"return": "Dict[str, Dict[str, Any]]"}, None,
     "from ~/.nolvexa/sites/*.json Load custom website configurations"),
    ("_ensure_loaded", ["self"], {"return": "None"}, None, "Ensure cache is up-to-date"),
    ("list_sites", ["self", "category", "include_builtin", "include_custom"],
     {"category": "str", "include_builtin": "bool", "include_custom": "bool", "return": "List[Dict[str, Any]]"},
     ("", True, True),
     "ListAll websites。\n\nArgs:\n    category: Filter by category（Empty=All）\n"
     "    include_builtin: Whether to include built-in websites\n    include_custom: YesNoincludingCustomWebsite\n"
     "\nReturns:\n    WebsiteInfoList"),
    ("get_site", ["self", "name"], {"name": "str", "return": "Optional[Dict[str, Any]]"}, None,
     "FetchWebsiteConfiguration。\n\nArgs:\n    name: WebsiteName\n\nReturns:\n"
     "    WebsiteConfigurationDictionary（returns None if not found）"),
    ("get_categories", ["self"], {"return": "Dict[str, Dict[str, Any]]"}, None,
     "Get all categories and their website counts。\n\nReturns:\n    {category_name: {name, icon, count}}"),
    ("get_all_site_names", ["self"], {"return": "List[str]"}, None, "FetchAll websitesNameList"),
    ("get_sites_by_category", ["self", "category"], {"category": "str", "return": "List[Dict[str, Any]]"}, None,
     "Get all websites under specified category"),
    ("add_site", ["self", "config"], {"config": "Dict[str, Any]", "return": "Dict[str, Any]"}, None,
     "Add custom website。\n\nArgs:\n    config: WebsiteConfigurationDictionary，Requiredincluding name Field\n\n"
     "Returns:\n    CreatebackWebsiteInfo\n\nRaises:\n    ValueError: ConfigurationInvalidorNameConflict"),
    ("update_site", ["self", "name", "updates"],
     {"name": "str", "updates": "Dict[str, Any]", "return": "Optional[Dict[str, Any]]"}, None,
     "upperdateWebsiteConfiguration。\n\nArgs:\n    name: WebsiteName\n    updates: needupdate fields\n\n"
     "Returns:\n    upperdatebackWebsiteInfo"),
    ("remove_site", ["self", "name"], {"name": "str", "return": "bool"}, None,
     "Delete custom website。\n\nNote: built-in websites cannot be deleted，but can be hidden。\n\n"
     "Args:\n    name: WebsiteName\n\nReturns:\n    whether deletion succeeded"),
    ("init_profiles", ["self", "names"], {"names": "Optional[List[str]]", "return": "List[str]"}, (None,),
     "Batch initialize website browser profiles (only create directory structure)。\n\n"
     "Args:\n    names: Website name list (empty=all built-in websites)\n\n"
     "Returns:\n    alreadyInitializationWebsiteNameList"),
    ("to_summary", ["self"], {"return": "Dict[str, Any]"}, None,
     "FetchRegistrySummaryInfo。\n\nReturns:\n    {total, builtin_count, custom_count, categories, sites}"),
    ("_check_profile_exists", ["self", "name"], {"name": "str", "return": "bool"}, None,
     "Check if website has a created profile"),
    ("get_portal_catalog", [], {"return": "PortalCatalog"}, None, "Get global PortalCatalog singleton"),
]


@pytest.mark.parametrize("name, params, annotations, defaults, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature(name, params, annotations, defaults, doc):
    function = pc.get_portal_catalog if name == "get_portal_catalog" else vars(pc.PortalCatalog)[name]
    assert function.__name__ == name
    assert list(function.__annotations__.items()) == list(annotations.items())
    assert function.__defaults__ == defaults
    assert list(inspect.signature(function).parameters) == params
    signature_line, blank, text = function.__doc__.split("\n", 2)
    assert name in signature_line and blank == ""
    assert text == doc


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


WRONG = {
    str: [None, 5, pathlib.Path("x"), b"x", StrSub("x")],
    dict: [None, [], "x", DictSub()],
    list: [None, (), "ab", {}, ListSub()],
}

# label, call with the value under test, parameter, expected type, None accepted
TYPED_PARAMETERS = [
    ("PortalCatalog", lambda c, v: pc.PortalCatalog(v), "base_dir", str, True),
    ("PortalCatalog-kw", lambda c, v: pc.PortalCatalog(base_dir=v), "base_dir", str, True),
    ("list_sites", lambda c, v: c.list_sites(v), "category", str, False),
    ("list_sites-kw", lambda c, v: c.list_sites(category=v), "category", str, False),
    ("get_site", lambda c, v: c.get_site(v), "name", str, False),
    ("get_sites_by_category", lambda c, v: c.get_sites_by_category(v), "category", str, False),
    ("_check_profile_exists", lambda c, v: c._check_profile_exists(v), "name", str, False),
    ("add_site", lambda c, v: c.add_site(v), "config", dict, False),
    ("update_site-name", lambda c, v: c.update_site(v, {}), "name", str, False),
    ("update_site-updates", lambda c, v: c.update_site("gmail", updates=v), "updates", dict, False),
    ("remove_site", lambda c, v: c.remove_site(v), "name", str, False),
    ("init_profiles", lambda c, v: c.init_profiles(v), "names", list, True),
]

TYPE_CASES = [pytest.param(call, param, expected, value, id=f"{label}-{type(value).__name__}")
              for label, call, param, expected, none_ok in TYPED_PARAMETERS
              for value in WRONG[expected] if not (value is None and none_ok)]


@pytest.mark.parametrize("call, param, expected, value", TYPE_CASES)
def test_wrongly_typed_argument(tmp_path, fake_login_vault, call, param, expected, value):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    with pytest.raises(TypeError) as info:
        call(catalog, value)
    assert str(info.value) == (f"Argument '{param}' has incorrect type "
                               f"(expected {expected.__name__}, got {type(value).__name__})")
    notes = getattr(info.value, "__notes__", [])
    if isinstance(value, expected):
        assert len(notes) == 1 and "subclasses of built-in types are rejected" in notes[0]
    else:
        assert notes == []
    assert list((tmp_path / "sites").iterdir()) == []
    assert fake_login_vault.calls == []


class PortalCatalog:
    """The same signatures written in Python: the binding errors must match."""

    def list_sites(self, category="", include_builtin=True, include_custom=True): ...
    def get_site(self, name): ...
    def update_site(self, name, updates): ...


@pytest.mark.parametrize("method, args, kwargs", [
    ("get_site", (), {}),
    ("get_site", ("a", "b"), {}),
    ("get_site", (), {"nam": "a"}),
    ("list_sites", ("", True, True, True), {}),
    ("list_sites", ("",), {"category": ""}),
    ("update_site", (), {}),
    ("update_site", (), {"updates": {}}),
])
def test_argument_binding_errors_match_python(tmp_path, method, args, kwargs):
    def message(obj):
        with pytest.raises(TypeError) as info:
            getattr(obj, method)(*args, **kwargs)
        return str(info.value)
    assert message(pc.PortalCatalog(str(tmp_path))) == message(PortalCatalog())
