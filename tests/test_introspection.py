"""The compiled functions look and behave like functions written in Python:
signatures, annotations, docstrings, help() output, method binding and the
interpreter's own argument-binding errors; and the modules' one-interpreter
rules.

The oracle for binding errors and help() output is Python itself: a twin
defined with `def` and the same signature as our function."""

import copy
import importlib
import inspect
import json
import os
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import traceback
import types
import typing
import weakref
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import core.login_vault
import core.portal_catalog

PC = "core.portal_catalog"
LV = "core.login_vault"


@dataclass(frozen=True)
class Fn:
    module: str
    qualname: str
    signature: str  # the parameter list as Python source: annotations are strings
    doc: "str | re.Pattern"  # the docstring after its signature line and a blank line

    def __str__(self):
        return self.qualname

    @property
    def is_method(self):
        return "." in self.qualname

    def resolve(self):
        obj = sys.modules[self.module]
        for part in self.qualname.split("."):
            obj = getattr(obj, part)
        return obj


FUNCTIONS = [
    Fn(PC, "PortalCatalog.__init__", "(self, base_dir: 'Optional[str]' = None)",
       "Args:\n    base_dir: CustomWebsiteConfigurationDirectory，Default ~/.nolvexa/sites/"),
    Fn(PC, "PortalCatalog._load_custom_sites", "(self) -> 'Dict[str, Dict[str, Any]]'",
       "from ~/.nolvexa/sites/*.json Load custom website configurations"),
    Fn(PC, "PortalCatalog._ensure_loaded", "(self) -> 'None'", "Ensure cache is up-to-date"),
    Fn(PC, "PortalCatalog.list_sites",
       "(self, category: 'str' = '', include_builtin: 'bool' = True, include_custom: 'bool' = True)"
       " -> 'List[Dict[str, Any]]'",
       "ListAll websites。\n\nArgs:\n    category: Filter by category（Empty=All）\n"
       "    include_builtin: Whether to include built-in websites\n"
       "    include_custom: YesNoincludingCustomWebsite\n\nReturns:\n    WebsiteInfoList"),
    Fn(PC, "PortalCatalog.get_site", "(self, name: 'str') -> 'Optional[Dict[str, Any]]'",
       "FetchWebsiteConfiguration。\n\nArgs:\n    name: WebsiteName\n\n"
       "Returns:\n    WebsiteConfigurationDictionary（returns None if not found）"),
    Fn(PC, "PortalCatalog.get_categories", "(self) -> 'Dict[str, Dict[str, Any]]'",
       "Get all categories and their website counts。\n\nReturns:\n    {category_name: {name, icon, count}}"),
    Fn(PC, "PortalCatalog.get_all_site_names", "(self) -> 'List[str]'", "FetchAll websitesNameList"),
    Fn(PC, "PortalCatalog.get_sites_by_category", "(self, category: 'str') -> 'List[Dict[str, Any]]'",
       "Get all websites under specified category"),
    Fn(PC, "PortalCatalog.add_site", "(self, config: 'Dict[str, Any]') -> 'Dict[str, Any]'",
       "Add custom website。\n\nArgs:\n    config: WebsiteConfigurationDictionary，Requiredincluding name Field\n\n"
       "Returns:\n    CreatebackWebsiteInfo\n\nRaises:\n    ValueError: ConfigurationInvalidorNameConflict"),
    Fn(PC, "PortalCatalog.update_site",
       "(self, name: 'str', updates: 'Dict[str, Any]') -> 'Optional[Dict[str, Any]]'",
       "upperdateWebsiteConfiguration。\n\nArgs:\n    name: WebsiteName\n    updates: needupdate fields\n\n"
       "Returns:\n    upperdatebackWebsiteInfo"),
    Fn(PC, "PortalCatalog.remove_site", "(self, name: 'str') -> 'bool'",
       "Delete custom website。\n\nNote: built-in websites cannot be deleted，but can be hidden。\n\n"
       "Args:\n    name: WebsiteName\n\nReturns:\n    whether deletion succeeded"),
    Fn(PC, "PortalCatalog.init_profiles", "(self, names: 'Optional[List[str]]' = None) -> 'List[str]'",
       "Batch initialize website browser profiles (only create directory structure)。\n\n"
       "Args:\n    names: Website name list (empty=all built-in websites)\n\n"
       "Returns:\n    alreadyInitializationWebsiteNameList"),
    Fn(PC, "PortalCatalog.to_summary", "(self) -> 'Dict[str, Any]'",
       "FetchRegistrySummaryInfo。\n\nReturns:\n    {total, builtin_count, custom_count, categories, sites}"),
    Fn(PC, "PortalCatalog._check_profile_exists", "(self, name: 'str') -> 'bool'",
       "Check if website has a created profile"),
    Fn(PC, "get_portal_catalog", "() -> 'PortalCatalog'", "Get global PortalCatalog singleton"),
    Fn(LV, "get_preset_profiles", "() -> 'Dict[str, Dict[str, str]]'",
       "Get preset profile configuration (lazy-loaded from PortalCatalog)。\n\n"
       "Return {name: {display_name, login_url, detect_url}} format，\n"
       "maintain full compatibility with old PRESET_PROFILES。"),
    Fn(LV, "LoginVault.__init__", "(self, name: 'str', base_dir: 'Path', config: 'Optional[Dict]' = None)",
       # the two example names are free
       re.compile(r"Args:\n    name: Profile name \([^,()\n]+, [^,()\n]+\)\n"
                  r"    base_dir: Profile root directory\n"
                  r"    config: Preset configuration \(from PRESET_PROFILES\)")),
    Fn(LV, "LoginVault.ensure_dirs", "(self) -> 'None'", "Ensure profile directory structure exists"),
    Fn(LV, "LoginVault.is_initialized", "(self) -> 'bool'",
       "Check if profile is initialized (has profile dir and contains browser data)"),
    Fn(LV, "LoginVault.get_size_mb", "(self) -> 'float'", "Get profile occupied space (MB)"),
    Fn(LV, "LoginVault.update_config", "(self, **kwargs) -> 'None'", "upperdate Profile Configuration"),
    Fn(LV, "LoginVault.delete_profile", "(self) -> 'bool'",
       "Delete entire profile (including user_data directory and cookies)。\n\nReturns:\n    whether deletion succeeded"),
    Fn(LV, "LoginVault.to_dict", "(self) -> 'Dict[str, Any]'", "Return profile info dictionary"),
    Fn(LV, "LoginVault.save_cookies", "(self, cookies: 'List[Dict[str, Any]]') -> 'None'",
       "Save cookie list to JSON file。\n\nArgs:\n"
       "    cookies: Cookie list, each cookie should contain name, value, domain etc."),
    Fn(LV, "LoginVault.load_cookies", "(self) -> 'List[Dict[str, Any]]'",
       "Load cookie list from JSON file。\n\nReturns:\n    Cookie dictionary list"),
    Fn(LV, "LoginVault.clear_cookies", "(self) -> 'None'", "Clear saved cookies"),
    Fn(LV, "LoginVault.lock_owner", "(self) -> 'Optional[Dict[str, Any]]'",
       "Get the owner of the browser's lock on user_data_dir。\n\nReturns:\n"
       "    None without a lock, else {host, pid, this_host, alive}\n"
       "    (alive is None for another host's lock or one that names no owner)"),
    Fn(LV, "LoginVault.is_in_use", "(self) -> 'bool'",
       "Check if a browser may be using the profile (locked, and its owner not provably gone)"),
    Fn(LV, "LoginVault.clear_stale_lock", "(self, other_hosts: 'bool' = False) -> 'bool'",
       "Remove the browser's lock when its owner is gone。\n\nA live browser's lock on this host is never removed.\n\n"
       "Args:\n    other_hosts: this data root belongs to this machine alone, so a lock\n"
       "        naming another host (or no owner) is stale too\n\nReturns:\n    whether the lock was removed"),
    Fn(LV, "LoginVaultManager.__init__", "(self, base_dir: 'Optional[str]' = None)",
       "Args:\n    base_dir: Profile root directory，Default ~/.nolvexa/login_vaults/"),
    Fn(LV, "LoginVaultManager.get_profile", "(self, name: 'str') -> 'LoginVault'",
       "Get profile by name (auto-create if not found)。\n\nArgs:\n    name: Profile Name\n\n"
       "Returns:\n    LoginVault Instance"),
    Fn(LV, "LoginVaultManager.create_profile",
       "(self, name: 'str', display_name: 'str' = '', login_url: 'str' = '', detect_url: 'str' = '')"
       " -> 'LoginVault'",
       "Create custom profile。\n\nArgs:\n    name: Profile name (English, used as directory name)\n"
       "    display_name: Display name\n    login_url: Login page URL\n    detect_url: Login status detection URL\n\n"
       "Returns:\n    LoginVault Instance"),
    Fn(LV, "LoginVaultManager.list_profiles", "(self) -> 'List[Dict[str, Any]]'",
       "List all initialized profiles。\n\nReturns:\n    Profile info list"),
    Fn(LV, "LoginVaultManager.delete_profile", "(self, name: 'str') -> 'bool'",
       "Delete specified profile。\n\nArgs:\n    name: Profile Name\n\nReturns:\n    whether successful"),
    Fn(LV, "LoginVaultManager.get_preset_names", "(self) -> 'List[str]'",
       "Get all preset profile names (dynamically from PortalCatalog)"),
    Fn(LV, "LoginVaultManager.init_presets", "(self) -> 'List[str]'",
       "Initialize all preset profiles (only create directory structure, no auto-login)。\n"
       "Preset list dynamically fetched from PortalCatalog。\n\nReturns:\n    List of initialized profile names"),
    Fn(LV, "LoginVaultManager.get_total_size_mb", "(self) -> 'float'",
       "Get total occupied space of all profiles (MB)"),
    Fn(LV, "get_login_vault_manager", "() -> 'LoginVaultManager'", "Get global LoginVaultManager singleton"),
]
METHODS = [f for f in FUNCTIONS if f.is_method]
CLASSES = [(PC, "PortalCatalog"), (LV, "LoginVault"), (LV, "LoginVaultManager")]


def def_twin(name, qualname, signature, doc=None, module=None):
    """A Python function with this parameter list (source), named like ours:
    defined in a class for a method, with the docstring in its body, as the
    running interpreter compiles such a function."""
    owner, _, _ = qualname.rpartition(".")
    body = repr(doc) if doc is not None else "pass"
    source = f"def {name}{signature}:\n    {body}\n"
    if owner:
        source = f"class {owner.rpartition('.')[2]}:\n" + textwrap.indent(source, "    ")
    namespace = {}
    exec(source, namespace)
    twin = vars(namespace[owner.rpartition(".")[2]])[name] if owner else namespace[name]
    twin.__qualname__ = qualname
    twin.__doc__ = doc
    if module:
        twin.__module__ = module
    return twin


def source_of(signature):
    """A signature as Python source, its string annotations as string literals."""
    empty = inspect.Parameter.empty
    params = [p.replace(annotation=Raw(repr(p.annotation))) if p.annotation is not empty else p
              for p in signature.parameters.values()]
    ret = signature.return_annotation
    return str(signature.replace(parameters=params, return_annotation=Raw(repr(ret)) if ret is not empty else empty))


def twin_of(function):
    """The pure-Python twin of one of our functions: same signature, names and doc."""
    return def_twin(function.__name__, function.__qualname__, source_of(inspect.signature(function)),
                    function.__doc__, function.__module__)


def twin_class(cls):
    namespace = {"__module__": cls.__module__, "__qualname__": cls.__qualname__, "__doc__": cls.__doc__}
    for key, value in vars(cls).items():
        if inspect.isroutine(value):
            namespace[key] = twin_of(value)
    return type(cls.__name__, cls.__bases__, namespace)


class Raw:
    """An annotation that formats as its text, as a docstring's signature line shows it."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def signature_line(function):
    sig = inspect.signature(function)
    empty = inspect.Parameter.empty
    params = [p.replace(annotation=Raw(p.annotation)) if p.annotation is not empty else p
              for p in sig.parameters.values()]
    ret = sig.return_annotation
    sig = sig.replace(parameters=params, return_annotation=Raw(ret) if ret is not empty else empty)
    return f"{function.__qualname__}{sig}"


# ---- signatures, annotations, names, docstrings ---------------------------

@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_signature_and_annotations(fn):
    ours = fn.resolve()
    expected = def_twin(fn.qualname.rpartition(".")[2], fn.qualname, fn.signature)
    sig = inspect.signature(ours)
    assert str(sig) == str(inspect.signature(expected))
    assert sig == inspect.signature(expected)
    assert all(p.kind in (p.POSITIONAL_OR_KEYWORD, p.VAR_KEYWORD) for p in sig.parameters.values())
    assert list(ours.__annotations__.items()) == list(expected.__annotations__.items())
    assert repr(ours.__defaults__) == repr(expected.__defaults__)
    assert ours.__kwdefaults__ is None


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_names_and_docstring(fn):
    ours = fn.resolve()
    assert ours.__name__ == fn.qualname.rpartition(".")[2]
    assert ours.__qualname__ == fn.qualname
    assert ours.__module__ == fn.module
    first, blank, rest = ours.__doc__.split("\n", 2)
    assert first == signature_line(ours)
    assert blank == ""
    if isinstance(fn.doc, re.Pattern):
        assert fn.doc.fullmatch(rest), rest
    else:
        assert rest == fn.doc
    assert inspect.getdoc(ours) == ours.__doc__


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_help_text_equals_a_python_function(fn):
    ours = fn.resolve()
    twin = twin_of(ours)
    assert pydoc.plaintext.document(ours) == pydoc.plaintext.document(twin)
    # The title line too: "function list_sites in module core.portal_catalog".
    assert pydoc.render_doc(ours, renderer=pydoc.plaintext) == pydoc.render_doc(twin, renderer=pydoc.plaintext)
    assert inspect.isfunction(ours) and not inspect.isbuiltin(ours) and type(ours) is not types.FunctionType


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_code_object_describes_the_parameters_as_a_python_functions_does(fn):
    ours = fn.resolve().__code__
    twin = twin_of(fn.resolve()).__code__
    fields = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames", "co_flags", "co_name"]
    assert [getattr(ours, f) for f in fields] == [getattr(twin, f) for f in fields]
    assert ours.co_qualname == fn.qualname
    assert ours.co_filename == sys.modules[fn.module].__file__
    # Nothing runs it by mistake: a function made from it fails loudly.
    with pytest.raises(AssertionError):
        types.FunctionType(ours, {})(*range(ours.co_argcount))


@pytest.mark.parametrize("module, name", CLASSES)
def test_class_help_and_signature_equal_a_python_class(module, name):
    cls = getattr(sys.modules[module], name)
    twin = twin_class(cls)
    assert pydoc.render_doc(cls, renderer=pydoc.plaintext) == pydoc.render_doc(twin, renderer=pydoc.plaintext)
    assert str(inspect.signature(cls)) == str(inspect.signature(twin))
    assert inspect.getmro(cls) == (cls, object)


@pytest.mark.parametrize("module", [PC, LV])
def test_module_help_shows_every_class_and_function(module):
    page = pydoc.render_doc(sys.modules[module], renderer=pydoc.plaintext)
    documented = [(name, getattr(sys.modules[module], name)) for m, name in CLASSES if m == module]
    documented += [(fn.qualname, fn.resolve()) for fn in FUNCTIONS if fn.module == module and not fn.is_method]
    for name, obj in documented:
        assert pydoc.plaintext.indent(pydoc.plaintext.document(obj, name, module)).rstrip() in page, name


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_annotations_evaluate_in_the_module_namespace(fn):
    # The typing names are bound at module level for exactly this.
    ours = fn.resolve()
    namespace = dict(vars(sys.modules[fn.module]))
    exec(f"def twin{fn.signature}: pass", namespace)
    assert ours.__globals__ is vars(sys.modules[fn.module])
    assert typing.get_type_hints(ours) == typing.get_type_hints(namespace["twin"])


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_copied_pickled_and_weakly_referenced_like_a_python_function(fn):
    ours = fn.resolve()
    assert copy.copy(ours) is ours and copy.deepcopy({"callback": [ours]})["callback"][0] is ours
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(ours, protocol)) is ours
    assert weakref.ref(ours)() is ours
    if fn.is_method:
        _, obj = bare_instance(fn)
        bound = getattr(obj, ours.__name__)
        assert weakref.WeakMethod(bound)() == bound
    assert re.fullmatch(rf"<function {re.escape(fn.qualname)} at 0x[0-9a-fA-F]+>", repr(ours))


# ---- binding as methods ---------------------------------------------------

def bare_instance(fn):
    cls = getattr(sys.modules[fn.module], fn.qualname.split(".")[0])
    return cls, cls.__new__(cls)  # no __init__: nothing touches the disk


@pytest.mark.parametrize("fn", METHODS, ids=str)
def test_bound_method_drops_self(fn):
    cls, obj = bare_instance(fn)
    function = fn.resolve()
    bound = getattr(obj, function.__name__)
    assert inspect.ismethod(bound)
    assert bound.__func__ is function and bound.__self__ is obj
    full = inspect.signature(function)
    self_param, *rest = full.parameters.values()
    assert self_param.name == "self"
    assert inspect.signature(bound) == full.replace(parameters=rest)
    assert getattr(cls, function.__name__) is function  # no binding through the class

    class Sub(cls):
        renamed = function

    sub = Sub.__new__(Sub)
    assert inspect.ismethod(sub.renamed) and sub.renamed.__self__ is sub
    assert inspect.signature(sub.renamed) == inspect.signature(bound)


def test_module_function_stored_in_a_class_binds_as_a_method_too():
    class Holder:
        accessor = core.portal_catalog.get_portal_catalog

    method = Holder().accessor
    assert inspect.ismethod(method)
    with pytest.raises(TypeError) as ours:
        method()
    with pytest.raises(TypeError) as python:
        types.MethodType(twin_of(core.portal_catalog.get_portal_catalog), Holder())()
    assert str(ours.value) == str(python.value) == "get_portal_catalog() takes 0 positional arguments but 1 was given"


# ---- argument-binding errors ----------------------------------------------

UNKNOWN = "zz_not_a_parameter"


def misspelt(word):
    return word[0] + word[2:]


def failing_calls(signature, all_names):
    """Calls that no Python function of this signature accepts, as (label, args, kwargs)."""
    params = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    takes_kwargs = any(p.kind is p.VAR_KEYWORD for p in signature.parameters.values())
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is p.empty]
    calls = [("surplus", (0,) * (len(names) + 1), {})]
    if required:
        calls.append(("missing all", (), {}))
    if len(required) >= 2:
        calls.append(("missing all but the last, given by keyword", (), {required[-1]: 0}))
        calls.append(("duplicate before missing", (0,), {names[0]: 0}))
    if names:
        calls.append(("duplicate", (0,) * len(names), {names[-1]: 0}))
    if not takes_kwargs:
        calls.append(("unexpected keyword", (), {UNKNOWN: 0}))
        calls.append(("unexpected keyword before surplus", (0,) * (len(names) + 1), {UNKNOWN: 0}))
        for word in {all_names[0], all_names[-1]} if all_names else {"name"}:
            calls.append((f"misspelt {word!r}", (), {misspelt(word): 0}))
    return calls


def binding_error(callable_, args, kwargs):
    try:
        callable_(*args, **kwargs)
    except TypeError as error:
        return str(error)
    return None


def check_binding(ours, python, signature, all_names):
    mismatches = []
    for label, args, kwargs in failing_calls(signature, all_names):
        expected = binding_error(python, args, kwargs)
        assert expected is not None, f"the case {label!r} is accepted by Python"
        if label.startswith("misspelt") and all_names:
            assert "Did you mean" in expected, expected
        got = binding_error(ours, args, kwargs)
        if got != expected:
            mismatches.append(f"{label}: {args!r} {kwargs!r}\n  ours:   {got}\n  python: {expected}")
    assert not mismatches, "\n".join(mismatches)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=str)
def test_binding_errors_match_python(fn):
    ours = fn.resolve()
    sig = inspect.signature(ours)
    names = [p.name for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    check_binding(ours, twin_of(ours), sig, names)


def test_binding_errors_match_python_without_the_suggestion_accelerator(monkeypatch):
    """Windows builds of the interpreter lack _suggestions; the hint is then
    traceback's fallback choice, which must be the interpreter's own."""
    monkeypatch.setitem(sys.modules, "_suggestions", None)
    for fn in FUNCTIONS:
        ours = fn.resolve()
        sig = inspect.signature(ours)
        names = [p.name for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
        check_binding(ours, twin_of(ours), sig, names)


@pytest.mark.parametrize("fn", METHODS, ids=str)
def test_binding_errors_of_bound_methods_match_python(fn):
    ours = fn.resolve()
    _, obj = bare_instance(fn)
    names = [p.name for p in inspect.signature(ours).parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    bound = types.MethodType(ours, obj)
    check_binding(bound, types.MethodType(twin_of(ours), obj), inspect.signature(bound), names)


@pytest.mark.parametrize("module, name", CLASSES)
def test_binding_errors_of_class_calls_match_python(module, name):
    cls = getattr(sys.modules[module], name)
    init = vars(cls)["__init__"]
    twin = type(name, (), {"__init__": twin_of(init)})
    names = [p.name for p in inspect.signature(init).parameters.values()]
    check_binding(cls, twin, inspect.signature(cls), names)


# --- keywords whose own methods run during binding ---------------------------------------

# How an odd keyword behaves: a str subclass whose __eq__, __hash__, __str__
# and __repr__ may each do something else than str's, each call logged.
KEY_EQ = ["str", "false", "true", "raise", "not-implemented", "interrupt"]
KEY_HASH = ["str", "zero"]
KEY_TEXT = ["str", "raise"]


def odd_key_class(eq, hash_, text, log):
    def __eq__(self, other):
        log.append(("eq", str.__str__(self), other if isinstance(other, str) else "?"))
        if eq == "false":
            return False
        if eq == "true":
            return True
        if eq == "raise":
            raise RuntimeError("eq of " + str.__str__(self))
        if eq == "not-implemented":
            return NotImplemented
        if eq == "interrupt":
            raise KeyboardInterrupt
        return str.__eq__(self, other)

    def __hash__(self):
        log.append(("hash", str.__str__(self)))
        return 0 if hash_ == "zero" else str.__hash__(self)

    def text(self):
        log.append(("text", str.__str__(self)))
        if text == "raise":
            raise RuntimeError("text of " + str.__str__(self))
        return str.__str__(self)

    return type("OddKey", (str,), {"__eq__": __eq__, "__hash__": __hash__, "__str__": text, "__repr__": text})


def named_like(ours, python):
    """A Python function named as ours is, for the texts of its binding errors."""
    python.__name__, python.__qualname__ = ours.__name__, ours.__qualname__
    return python


def binding_outcome(call):
    try:
        return ("returned", call())
    except BaseException as error:  # KeyboardInterrupt included: it must come through as it is
        try:
            shown = str(error)
        except BaseException as failure:  # a message made of an odd key
            shown = type(failure).__name__
        return ("raised", type(error).__name__, shown)


odd_keys = st.lists(st.tuples(st.sampled_from(["name", "nme", "self", "names", "", "name\0", "k" * 40]),
                              st.sampled_from(KEY_EQ), st.sampled_from(KEY_HASH), st.sampled_from(KEY_TEXT),
                              st.booleans()),  # odd, or a plain str
                    max_size=6)


def keywords_of(spec, log):
    keywords = {}
    for text, eq, hash_, shown, odd in spec:
        key = odd_key_class(eq, hash_, shown, log)(text) if odd else text
        try:
            keywords[key] = "gmail" if len(keywords) % 2 == 0 else "github"
        except BaseException:  # an odd key that no dict takes: not a call at all
            return None
    return keywords


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=odd_keys)
# An unknown keyword whose repr raises: the RuntimeError, as Python raises it.
@example(spec=[("nme", "false", "str", "raise", True)])
def test_odd_keywords_bind_as_for_a_python_function(empty_presets, tmp_path, spec):
    catalog = core.portal_catalog.PortalCatalog(str(tmp_path / "sites"))
    ours = catalog.get_site
    python = types.MethodType(named_like(ours, lambda self, name: ("bound", name)), catalog)
    log = []
    keywords = keywords_of(spec, log)
    if keywords is None:
        return
    log.clear()
    expected = binding_outcome(lambda: python(**keywords))
    python_log, log[:] = log[:], []
    got = binding_outcome(lambda: ours(**keywords))
    assert log == python_log
    if expected[0] == "returned":
        # Bound as Python binds: the body ran with the value Python gave `name`.
        assert got == ("returned", catalog.get_site(expected[1][1]))
    else:
        assert got == expected


def test_many_keywords_bind_as_for_a_python_function(empty_presets, tmp_path):
    catalog = core.portal_catalog.PortalCatalog(str(tmp_path / "sites"))
    python = types.MethodType(twin_of(core.portal_catalog.PortalCatalog.get_site), catalog)
    keywords = {f"k{i}": i for i in range(20_000)}
    assert binding_outcome(lambda: catalog.get_site(**keywords)) == binding_outcome(lambda: python(**keywords))
    keywords["name"] = "gmail"
    assert binding_outcome(lambda: catalog.get_site(**keywords)) == binding_outcome(lambda: python(**keywords))
    profile = core.login_vault.LoginVault("gmail", tmp_path / "vaults")
    profile.update_config(**{f"k{i}": i for i in range(5_000)})
    assert list(profile._custom_config) == [f"k{i}" for i in range(5_000)]


@pytest.mark.parametrize("eq, hash_", [("str", "str"), ("false", "zero"), ("true", "str")])
def test_odd_keywords_reach_a_keyword_dict_as_python_binds_them(empty_presets, tmp_path, eq, hash_):
    log = []
    key = odd_key_class(eq, hash_, "str", log)("login_url")
    profile = core.login_vault.LoginVault("gmail", tmp_path / "vaults")
    python = types.MethodType(named_like(profile.update_config, lambda self, **kwargs: kwargs), profile)
    expected = binding_outcome(lambda: python(**{key: "U", "detect_url": "D"}))
    got = binding_outcome(lambda: profile.update_config(**{key: "U", "detect_url": "D"}))
    if expected[0] == "raised":
        assert got == expected
    else:
        assert got == ("returned", None)
        assert [(type(k), k, v) for k, v in profile._custom_config.items()] == \
            [(type(k), k, v) for k, v in expected[1].items()]


# ---- attributes a caller may change, as on a Python function -------------
# Functions have __annotate__ from 3.14 on.
HAS_ANNOTATE = "__annotate__" in vars(types.FunctionType)
# __annotate__ after __annotations__: assigning __annotations__ sets it to
# None, and assigning it back makes __annotations__ computed from it again.
WRITABLE = ("__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__",
            "__annotations__", "__type_params__", *(["__annotate__"] if HAS_ANNOTATE else []))


@pytest.fixture
def restored():
    """Call with a function before changing it: its attributes are put back afterwards."""
    saved = []

    def remember(function):
        saved.append((function, {a: getattr(function, a) for a in WRITABLE}, dict(function.__dict__)))
        return function

    yield remember
    for function, values, namespace in reversed(saved):
        for attribute, value in values.items():
            setattr(function, attribute, value)
        function.__dict__ = namespace


class Text(str):
    pass


class Items(tuple):
    pass


DELETE = object()


def ANNOTATE(format):
    return {"x": "int"}


ASSIGNMENTS = [
    ("__name__", ["renamed", Text("renamed"), 1, None, DELETE]),
    ("__qualname__", ["Other.renamed", 1, None, DELETE]),
    ("__doc__", ["text", 1, None, DELETE]),
    ("__module__", ["elsewhere", 1, None, DELETE]),
    ("__defaults__", [(), ("x",), Items(("x",)), 5, ["x"], None, DELETE]),
    ("__kwdefaults__", [{"x": 1}, {}, 5, None, DELETE]),
    ("__annotations__", [{"x": "int"}, 5, None, DELETE]),
    # Before 3.14 an attribute like any other, kept in __dict__.
    ("__annotate__", [ANNOTATE, 5, None, DELETE]),
    ("__type_params__", [(), (1,), 5, None, DELETE]),
    ("__dict__", [{"extra": 1}, 5, None, DELETE]),
    ("__globals__", [{}, DELETE]),
    ("__builtins__", [{}, DELETE]),
    ("__closure__", [(), None, DELETE]),
    ("__class__", [int, types.FunctionType, 5, DELETE]),
]
# A method with defaults, one taking **kwargs, a module-level function.
SUBJECTS = [(PC, "PortalCatalog.list_sites"), (LV, "LoginVault.update_config"), (PC, "get_portal_catalog")]


def resolve(module, qualname):
    obj = sys.modules[module]
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def assign(function, attribute, value):
    """What assigning (or deleting) does: the error, and what reading gives afterwards."""
    before = getattr(function, attribute, DELETE)
    try:
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
        error = None
    except Exception as e:
        error = (type(e).__name__, str(e))
    try:
        after = getattr(function, attribute)
    except AttributeError as e:
        return error, ("AttributeError", str(e))
    return error, "the value" if after is value else "unchanged" if after is before else repr(after)


def failure(action):
    """The exception as the interpreter reports it, hint included."""
    try:
        action()
    except Exception as e:
        return "".join(traceback.format_exception_only(e)), getattr(e, "name", None), getattr(e, "obj", None)
    return None


@pytest.mark.parametrize("module, qualname", SUBJECTS, ids=[q for _, q in SUBJECTS])
# Deleting a type's attribute (__call__) fails as deleting a missing one.
@pytest.mark.parametrize("attribute", ["missing", "__wrapped__", "__nam", "__call__", "__annotate__"])
def test_missing_attributes_fail_as_on_a_python_function(module, qualname, attribute):
    ours = resolve(module, qualname)
    twin = twin_of(ours)
    for action in (lambda f: getattr(f, attribute), lambda f: delattr(f, attribute)):
        got, expected = failure(lambda: action(ours)), failure(lambda: action(twin))
        assert (got and got[:2]) == (expected and expected[:2])
        assert got is None or got[2] in (None, ours)  # an AttributeError's hint is drawn from ours


@pytest.mark.parametrize("module, qualname", SUBJECTS, ids=[q for _, q in SUBJECTS])
@pytest.mark.parametrize("attribute, value", [(a, v) for a, values in ASSIGNMENTS for v in values],
                         ids=lambda x: "del" if x is DELETE else repr(x))
def test_attribute_assignment_follows_python_functions(module, qualname, attribute, value, restored):
    ours = restored(resolve(module, qualname))
    twin = twin_of(ours)
    assert assign(ours, attribute, value) == assign(twin, attribute, value)


# Steps on __annotations__ and __annotate__ whose outcomes depend on the
# ones before (a cached dict, an annotate function that made it, None).
ANNOTATION_STEPS = [
    ["read annotations", "set annotations", "read annotate", "read annotations"],
    ["read annotate", "set annotate", "read annotations", "call annotate", "delete annotations", "read annotations",
     "read annotate"],
    ["delete annotations", "read annotate", "read annotations", "set annotate to None", "read annotations"],
    ["set annotate to None", "read annotations", "set annotate", "read annotations", "delete annotate",
     "read annotate"],
    ["set annotate to a non-dict maker", "read annotations", "set annotations to None", "read annotations"],
    ["read annotations", "set annotate to 5", "read annotations", "set annotations to 5", "read annotations"],
]
STEPS = {
    "read annotations": lambda f: f.__annotations__,
    "read annotate": lambda f: repr(f.__annotate__).split(" at ")[0].replace(f"{f.__qualname__}.", ""),
    "call annotate": lambda f: f.__annotate__(1),
    "set annotations": lambda f: setattr(f, "__annotations__", {"x": "int"}),
    "set annotations to None": lambda f: setattr(f, "__annotations__", None),
    "set annotations to 5": lambda f: setattr(f, "__annotations__", 5),
    "delete annotations": lambda f: delattr(f, "__annotations__"),
    "set annotate": lambda f: setattr(f, "__annotate__", ANNOTATE),
    "set annotate to None": lambda f: setattr(f, "__annotate__", None),
    "set annotate to 5": lambda f: setattr(f, "__annotate__", 5),
    "set annotate to a non-dict maker": lambda f: setattr(f, "__annotate__", lambda format: 5),
    "delete annotate": lambda f: delattr(f, "__annotate__"),
}


@pytest.mark.parametrize("module, qualname", SUBJECTS, ids=[q for _, q in SUBJECTS])
@pytest.mark.parametrize("steps", ANNOTATION_STEPS, ids=lambda steps: ", ".join(steps))
def test_annotations_and_annotate_change_together_as_on_a_python_function(module, qualname, steps, restored):
    ours = restored(resolve(module, qualname))
    twin = twin_of(ours)
    if HAS_ANNOTATE:
        # Both as just defined: the dict not yet made by __annotate__
        # (reading ours in other tests made it).
        ours.__annotate__ = ours.__annotate__

    def run(function):
        seen = []
        for step in steps:
            try:
                seen.append(("returns", STEPS[step](function)))
            except Exception as e:
                seen.append((type(e).__name__, str(e)))
        return seen

    assert run(ours) == run(twin)


def with_defaults(functions, variants):
    """(function, defaults) for every variant no longer than the function's parameter list."""
    return [pytest.param(fn, d, id=f"{fn}-{d!r}") for fn in functions for d in variants
            if not d or len(d) <= def_twin("f", "f", fn.signature).__code__.co_argcount]


@pytest.mark.parametrize("fn, defaults", with_defaults(FUNCTIONS, [None, (), ("replaced",), ("first", "second")]))
def test_replaced_defaults_show_in_the_signature_and_in_binding_errors(fn, defaults, restored):
    ours = restored(fn.resolve())
    twin = twin_of(ours)
    for function in (ours, twin):
        function.__defaults__ = defaults
    sig = inspect.signature(ours)
    assert str(sig) == str(inspect.signature(twin)) and sig == inspect.signature(twin)
    check_binding(ours, twin, sig, [p.name for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD])


@pytest.mark.parametrize("module, qualname", [(PC, "PortalCatalog.get_site"), (LV, "LoginVaultManager.create_profile"),
                                              (PC, "get_portal_catalog")], ids=lambda x: x)
def test_surplus_defaults_are_counted_as_python_counts_them(module, qualname, restored):
    ours = restored(resolve(module, qualname))
    twin = twin_of(ours)
    count = ours.__code__.co_argcount
    for function in (ours, twin):
        function.__defaults__ = ("d",) * (count + 2)
    assert binding_error(ours, (0,) * (count + 1), {}) == binding_error(twin, (0,) * (count + 1), {})


def binding_twin(function):
    """A Python function with our function's signature that returns what it was given."""
    namespace = {}
    exec(f"def {function.__name__}{source_of(inspect.signature(function))}: return dict(locals())", namespace)
    return namespace[function.__name__]


def profile_view(profile):
    return profile.name, profile.display_name, profile.login_url, profile.detect_url


# (method, attribute, its new value, positional arguments after the receiver, how to compare results)
REPLACED_DEFAULTS = [
    ("PortalCatalog.list_sites", "__defaults__", ("email", True, True), (), None),
    # Longer than the parameter list: the last ones fill the parameters.
    ("PortalCatalog.list_sites", "__defaults__", ("unused", "unused too", "email", True, False), (), None),
    # Keyword-only defaults: there are no keyword-only parameters to fill.
    ("PortalCatalog.list_sites", "__kwdefaults__", {"category": "email"}, (), None),
    ("PortalCatalog.get_site", "__defaults__", ("gmail",), (), None),
    ("LoginVaultManager.create_profile", "__defaults__",
     ("Shown", "https://login.example", "https://detect.example"), ("mysite",), profile_view),
    ("LoginVaultManager.create_profile", "__defaults__", ("https://detect.example",),
     ("other", "Other", "https://login"), profile_view),
]


@pytest.mark.parametrize("qualname, attribute, value, arguments, view", REPLACED_DEFAULTS,
                         ids=lambda x: x.__name__ if callable(x) else repr(x)[:40])
def test_replaced_defaults_change_what_a_call_binds(tmp_path, empty_presets, restored, qualname, attribute, value,
                                                    arguments, view):
    in_catalog = qualname.startswith("PortalCatalog")
    receiver = (core.portal_catalog.PortalCatalog(str(tmp_path / "sites")) if in_catalog
                else core.login_vault.LoginVaultManager(str(tmp_path / "vaults")))
    ours = restored(resolve(PC if in_catalog else LV, qualname))
    twin = binding_twin(ours)
    view = view or (lambda result: result)
    for function in (ours, twin):
        setattr(function, attribute, value)
    bound = twin(receiver, *arguments)  # what Python binds for this call
    del bound["self"]
    assert view(getattr(receiver, ours.__name__)(*arguments)) == view(ours(receiver, **bound))


def test_defaults_replaced_while_the_call_runs_stay_alive_for_it(tmp_path):
    # The allocator's debug hooks overwrite freed memory, so a default used
    # after its tuple was freed would not go unnoticed.
    code = textwrap.dedent("""
        import json, sys
        import core.login_vault
        import core.portal_catalog as pc
        core.login_vault._PRESET_PROFILES_CACHE = {}
        expected = [s["name"] for s in pc.PortalCatalog(sys.argv[1]).list_sites("email", True, True)]
        pc.PortalCatalog.list_sites.__defaults__ = ("".join(["em", "ail"]), True, True)  # the only references

        class Replacing(pc.PortalCatalog):
            def _check_profile_exists(self, name):
                pc.PortalCatalog.list_sites.__defaults__ = None
                return False

        listed = [s["name"] for s in Replacing(sys.argv[1]).list_sites()]
        print(json.dumps([listed == expected, pc.PortalCatalog.list_sites.__defaults__]))
    """)
    child = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", code, str(tmp_path)],
                           env=dict(os.environ, PYTHONMALLOC="debug", HOME=str(tmp_path)),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [True, None]


def test_an_assigned_signature_wins_as_for_a_python_function(restored):
    ours = restored(core.portal_catalog.PortalCatalog.list_sites)
    twin = twin_of(ours)
    before = inspect.signature(ours)
    for function in (ours, twin):
        function.__signature__ = inspect.signature(function)  # stale once the defaults change
        function.__defaults__ = None
    assert inspect.signature(ours) == inspect.signature(twin) == before
    for function in (ours, twin):
        del function.__signature__
    assert inspect.signature(ours) == inspect.signature(twin) != before


@pytest.mark.parametrize("attribute, value", [("__qualname__", "Renamed.thing"), ("__name__", "thing"),
                                              ("__module__", "elsewhere")])
def test_renamed_functions_report_and_pickle_under_the_new_name(attribute, value, restored, monkeypatch):
    ours = restored(core.portal_catalog.PortalCatalog.get_site)
    twin = twin_of(ours)
    for function in (ours, twin):
        setattr(function, attribute, value)
    check_binding(ours, twin, inspect.signature(ours), ["self", "name"])
    assert repr(ours).split(" at ")[0] == repr(twin).split(" at ")[0]
    assert pydoc.render_doc(ours, renderer=pydoc.plaintext) == pydoc.render_doc(twin, renderer=pydoc.plaintext)

    def pickling(function):
        try:
            return pickle.loads(pickle.dumps(function)) is function
        except Exception as e:
            return type(e).__name__

    # Pickled, the twin stands where ours stands.
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, PC, types.SimpleNamespace(PortalCatalog=types.SimpleNamespace(get_site=twin)))
        expected = pickling(twin)
    assert pickling(ours) == expected


def test_audit_events_are_those_of_a_python_function():
    outcome = run_child("""
        import inspect, json, sys
        import core.portal_catalog as pc

        events = []
        sys.addaudithook(lambda event, args: events.append([event, *map(repr, args[1:])])
                         if event.startswith("object.") else None)

        def twin(self, category: 'str' = '', include_builtin: 'bool' = True, include_custom: 'bool' = True):
            pass

        def steps(function):
            events.clear()
            function.__defaults__ = ("x", True, True)
            function.__defaults__ = None
            del function.__defaults__
            function.__kwdefaults__ = {"a": 1}
            del function.__kwdefaults__
            function.__code__
            try:
                function.__class__ = int
            except TypeError:
                pass
            return list(events)

        print(json.dumps([steps(pc.PortalCatalog.list_sites), steps(twin)]))
    """)
    assert outcome[0] == outcome[1] and outcome[0]


# ---- one interpreter per process ------------------------------------------

def run_child(code):
    result = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", textwrap.dedent(code)],
                            capture_output=True, encoding="utf-8", timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("kind", ["isolated", "legacy"])
@pytest.mark.parametrize("module", [PC, LV])
def test_second_interpreter_is_refused(module, kind):
    outcome = run_child(f"""
        import _interpreters, importlib, json, sys
        importlib.import_module({module!r})
        interp = _interpreters.create({kind!r})
        try:
            failure = _interpreters.exec(interp, "import sys; sys.path[:] = %r; import {module}" % (sys.path,))
        finally:
            _interpreters.destroy(interp)
        print(json.dumps(None if failure is None else [failure.type.__name__, failure.msg]))
    """)
    assert outcome == ["ImportError", INTERPRETER_CHANGE]


@pytest.mark.parametrize("module", [PC, LV])
def test_reimport_returns_the_first_module_and_runs_nothing(module):
    outcome = run_child(f"""
        import importlib, json, sys
        import core.logger
        first = importlib.import_module({module!r})
        for slot in ("_registry", "_profile_manager"):
            if hasattr(first, slot):
                setattr(first, slot, "kept")
        # The import system itself refreshes __spec__ and __doc__.
        before = {{k: v for k, v in vars(first).items() if not k.startswith("__")}}
        calls = []
        core.logger.get_logger = lambda name: calls.append(name)
        del sys.modules[{module!r}]
        again = importlib.import_module({module!r})
        print(json.dumps({{
            "same": again is first and sys.modules[{module!r}] is first,
            "rebound": sorted(k for k, v in before.items() if vars(first).get(k) is not v),
            "get_logger calls": calls,
        }}))
    """)
    assert outcome == {"same": True, "rebound": [], "get_logger calls": []}


@pytest.mark.parametrize("module, short", [(PC, "portal_catalog"), (LV, "login_vault")])
def test_executing_the_definition_into_another_module_is_refused(module, short):
    outcome = run_child(f"""
        import ctypes, importlib, json, types
        real = importlib.import_module({module!r})
        api = ctypes.pythonapi
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        api.PyModule_ExecDef.restype = ctypes.c_int
        other = types.ModuleType({module!r})
        fresh = set(vars(other))
        before = dict(vars(real))
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(real))
            error = None
        except BaseException as e:
            error = [type(e).__name__, str(e)]
        print(json.dumps({{
            "error": error,
            "bound into the other module": sorted(set(vars(other)) - fresh),
            "rebound in the real module": sorted(k for k, v in vars(real).items() if before.get(k, object()) is not v),
        }}))
    """)
    assert outcome == {
        "error": ["RuntimeError", f"Module '{short}' has already been imported. Re-initialisation is not supported."],
        "bound into the other module": [],
        "rebound in the real module": [],
    }
