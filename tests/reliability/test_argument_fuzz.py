"""Random objects of many types as every parameter of every public function
and method: a parameter declared as exactly str, dict or list raises the
documented TypeError for anything else (with the note for subclasses), and
every other value gives normal behaviour: a result or an ordinary exception,
never a SystemError (the mark of a broken C-API contract) and never a crash.
Run under the sanitizers by `make test-sanitize`, this is the memory-safety
fuzz of the argument handling."""

import inspect
import math
import os
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import core.login_vault as lv
import core.portal_catalog as pc

CHECK = "memory safety"
EXAMPLES = 100

# NotImplemented is one of the objects; its truth value warns.
pytestmark = pytest.mark.filterwarnings("ignore:NotImplemented should not be used:DeprecationWarning")


def _instrumented(module):
    with open(module.__file__, "rb") as f:
        return b"__asan_init" in f.read()


def test_sanitizer_state(figures):
    """Under `make test-sanitize` the modules are the instrumented build and
    the sanitizer runtime is loaded; the figure says which build ran."""
    with figures.case(CHECK):
        # The sanitizer runs are Linux's; elsewhere no runtime is loaded.
        runtime = os.path.exists("/proc/self/maps") and "libasan" in pathlib.Path("/proc/self/maps").read_text()
        built = all(_instrumented(m) for m in (pc, lv))
        figures.record(CHECK, 0, 0, "AddressSanitizer + UBSan build, runtime preloaded" if built and runtime
                       else "plain build (make test-sanitize runs the sanitizers)")
        if os.environ.get("NOLVEXA_EXPECT_SANITIZERS") == "1":
            assert built, "the installed modules are not the sanitizer build"
            assert runtime, "the sanitizer runtime is not loaded"


# -- hostile objects -----------------------------------------------------------

class Boom(Exception):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class IntSub(int):
    pass


class Evil:
    """Every dunder a C implementation may call raises (except __repr__,
    which the failure reports need, and __hash__, so that it can be a key)."""

    def _raise(self, *args, **kwargs):
        raise Boom("evil")

    __hash__ = object.__hash__
    __str__ = __eq__ = __lt__ = __bool__ = __len__ = __iter__ = __fspath__ = _raise
    __index__ = __float__ = __int__ = __getitem__ = __contains__ = __truediv__ = __rtruediv__ = _raise


class Shifty:
    """Claims to be a path and a mapping, and returns garbage."""

    def __fspath__(self):
        return 42

    def keys(self):
        return [object()]

    def __truediv__(self, other):
        return self

    def resolve(self):
        return None


def _deep_list(depth):
    top = current = []
    for _ in range(depth):
        current.append([])
        current = current[0]
    return top


def _cyclic_list():
    loop = []
    loop.append(loop)
    return loop


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=2**64, max_value=2**4000),
    st.floats(allow_nan=True, allow_infinity=True), st.complex_numbers(), st.text(), st.binary(),
    st.just(math.nan), st.just(Ellipsis), st.just(NotImplemented),
)
objects = st.one_of(
    scalars,
    st.lists(scalars, max_size=4), st.tuples(scalars, scalars), st.sets(st.integers(), max_size=3),
    st.frozensets(st.integers(), max_size=3), st.dictionaries(st.text(max_size=5), scalars, max_size=4),
    st.builds(bytearray, st.binary()), st.builds(lambda b: memoryview(b), st.binary()),
    st.builds(StrSub, st.text(alphabet="abc")), st.builds(DictSub), st.builds(ListSub), st.builds(IntSub, st.integers()),
    st.builds(pathlib.Path, st.text(alphabet="abc", min_size=1)), st.builds(pathlib.PurePosixPath, st.just("x")),
    st.builds(Evil), st.builds(Shifty), st.builds(object), st.builds(Boom, st.text()),
    st.sampled_from([str, dict, list, object, type, len, print, pc, lv, range(3), slice(1), iter([])]),
    st.builds(lambda: _deep_list(50_000)), st.builds(_cyclic_list),
    st.builds(lambda: {"k": _cyclic_list()}), st.builds(lambda: [Evil()]), st.builds(lambda: {Evil(): 1}),
)

# Well-formed values. Names stay within letters, digits, "_" and "-", so
# that a fuzzed deletion can only ever hit a profile or site of its own.
safe_name = st.text(alphabet=st.characters(categories=("L", "Nd"), include_characters="_-"), min_size=1, max_size=12)
json_values = st.recursive(st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text()),
                           lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner,
                                                                                       max_size=3), max_leaves=8)
safe_dict = st.dictionaries(st.text(max_size=8), st.one_of(json_values, objects), max_size=5)
site_config = st.builds(lambda name, extra: {"name": name, **extra}, safe_name, safe_dict)
cookie_formats = st.sampled_from(["playwright", "storage_state", "selenium", "cdp", "netscape", "extension", "x"])
cookie_list = st.lists(st.one_of(st.dictionaries(st.text(max_size=6), json_values, max_size=4), objects), max_size=4)


# -- the table of parameters ---------------------------------------------------

class Ctx:
    """The objects the calls are made on, all inside the test's home."""

    def __init__(self, home):
        self.home = home
        self.catalog = pc.PortalCatalog(str(home / "sites"))
        self.manager = lv.LoginVaultManager(str(home / "vaults"))
        self.vault = self.manager.get_profile("fuzzed")


def _dir_in_home(home):
    return st.builds(lambda n: str(home / "dirs" / n), safe_name)


# function: (how to get it from a Ctx, {param: (exact type or None, none allowed, well-formed values)})
# An exact type of None means any object is taken (by truth value, or used as given).
FUNCTIONS = {
    "PortalCatalog.__init__": (lambda c: pc.PortalCatalog, {"base_dir": (str, True, _dir_in_home)}),
    "PortalCatalog.list_sites": (lambda c: c.catalog.list_sites, {
        "category": (str, False, lambda h: st.sampled_from(["", "email", "dev", "custom", "nope"])),
        "include_builtin": (None, False, lambda h: objects),
        "include_custom": (None, False, lambda h: objects)}),
    "PortalCatalog.get_site": (lambda c: c.catalog.get_site, {"name": (str, False, lambda h: safe_name)}),
    "PortalCatalog.get_sites_by_category": (lambda c: c.catalog.get_sites_by_category,
                                            {"category": (str, False, lambda h: safe_name)}),
    "PortalCatalog.add_site": (lambda c: c.catalog.add_site, {"config": (dict, False, lambda h: site_config)}),
    "PortalCatalog.update_site": (lambda c: c.catalog.update_site, {
        "name": (str, False, lambda h: st.sampled_from(["github", "gmail", "fuzz_site", "absent"])),
        "updates": (dict, False, lambda h: safe_dict)}),
    "PortalCatalog.remove_site": (lambda c: c.catalog.remove_site, {"name": (str, False, lambda h: safe_name)}),
    "PortalCatalog.init_profiles": (lambda c: c.catalog.init_profiles, {
        "names": (list, True, lambda h: st.lists(st.one_of(safe_name, st.sampled_from(["github", "gmail"])),
                                                 max_size=3))}),
    "PortalCatalog._check_profile_exists": (lambda c: c.catalog._check_profile_exists,
                                            {"name": (str, False, lambda h: safe_name)}),
    "LoginVault.__init__": (lambda c: lv.LoginVault, {
        "name": (str, False, lambda h: safe_name),
        "base_dir": (None, False, lambda h: st.one_of(st.just(h / "vaults"), objects)),
        "config": (dict, True, lambda h: safe_dict)}),
    "LoginVault.save_cookies": (lambda c: c.vault.save_cookies, {"cookies": (list, False, lambda h: cookie_list)}),
    "LoginVault.clear_stale_lock": (lambda c: c.vault.clear_stale_lock, {"other_hosts": (None, False, lambda h: objects)}),
    "LoginVault.session_status": (lambda c: c.vault.session_status, {
        "now": (None, False, lambda h: st.one_of(st.none(), st.floats(0, 4e9), objects)),
        "within": (None, False, lambda h: st.one_of(st.integers(0, 10**6), st.floats(0, 1e9), objects))}),
    "LoginVault.record_login_check": (lambda c: c.vault.record_login_check, {
        "logged_in": (None, False, lambda h: objects), "url": (str, False, lambda h: st.text())}),
    "LoginVaultManager.session_report": (lambda c: c.manager.session_report, {
        "now": (None, False, lambda h: st.one_of(st.none(), st.floats(0, 4e9), objects)),
        "within": (None, False, lambda h: st.one_of(st.integers(0, 10**6), st.floats(0, 1e9), objects))}),
    "LoginVault.export_cookies": (lambda c: c.vault.export_cookies, {
        "format": (str, False, lambda h: cookie_formats), "include_expired": (None, False, lambda h: st.booleans())}),
    "LoginVault.import_cookies": (lambda c: c.vault.import_cookies, {
        "data": (None, False, lambda h: st.one_of(cookie_list, st.text(), st.builds(lambda l: {"cookies": l},
                                                                                       cookie_list))),
        "format": (str, True, lambda h: cookie_formats)}),
    "LoginVaultManager.__init__": (lambda c: lv.LoginVaultManager, {"base_dir": (str, True, _dir_in_home)}),
    "LoginVaultManager.get_profile": (lambda c: c.manager.get_profile, {"name": (str, False, lambda h: safe_name)}),
    "LoginVaultManager.create_profile": (lambda c: c.manager.create_profile, {
        "name": (str, False, lambda h: safe_name), "display_name": (str, False, lambda h: st.text()),
        "login_url": (str, False, lambda h: st.text()), "detect_url": (str, False, lambda h: st.text())}),
    "LoginVaultManager.delete_profile": (lambda c: c.manager.delete_profile,
                                         {"name": (str, False, lambda h: safe_name)}),
    "LoginVaultManager.clone_profile": (lambda c: c.manager.clone_profile, {
        "source": (str, False, lambda h: st.sampled_from(["fuzzed", "absent"])),
        "target": (str, False, lambda h: safe_name)}),
    "LoginVaultManager.export_profile": (lambda c: c.manager.export_profile, {
        "name": (str, False, lambda h: st.sampled_from(["fuzzed", "absent"])),
        "path": (None, False, _dir_in_home)}),
    "LoginVaultManager.import_profile": (lambda c: c.manager.import_profile, {
        "path": (None, False, lambda h: st.sampled_from([str(h / "absent.tar.gz"), h / "absent.tar.gz"])),
        "name": (str, True, lambda h: safe_name),
        "replace": (None, False, lambda h: objects),
        "max_bytes": (None, False, lambda h: st.integers(min_value=0))}),
}

NO_PARAMETERS = {
    "get_portal_catalog": lambda c: pc.get_portal_catalog,
    "get_preset_profiles": lambda c: lv.get_preset_profiles,
    "get_login_vault_manager": lambda c: lv.get_login_vault_manager,
    "PortalCatalog._load_custom_sites": lambda c: c.catalog._load_custom_sites,
    "PortalCatalog._ensure_loaded": lambda c: c.catalog._ensure_loaded,
    "PortalCatalog.get_categories": lambda c: c.catalog.get_categories,
    "PortalCatalog.get_all_site_names": lambda c: c.catalog.get_all_site_names,
    "PortalCatalog.to_summary": lambda c: c.catalog.to_summary,
    "LoginVault.ensure_dirs": lambda c: c.vault.ensure_dirs,
    "LoginVault.is_initialized": lambda c: c.vault.is_initialized,
    "LoginVault.get_size_mb": lambda c: c.vault.get_size_mb,
    "LoginVault.delete_profile": lambda c: c.vault.delete_profile,
    "LoginVault.to_dict": lambda c: c.vault.to_dict,
    "LoginVault.load_cookies": lambda c: c.vault.load_cookies,
    "LoginVault.clear_cookies": lambda c: c.vault.clear_cookies,
    "LoginVault.lock_owner": lambda c: c.vault.lock_owner,
    "LoginVault.is_in_use": lambda c: c.vault.is_in_use,
    "LoginVault.cookie_jar": lambda c: c.vault.cookie_jar,
    "LoginVaultManager.list_profiles": lambda c: c.manager.list_profiles,
    "LoginVaultManager.get_preset_names": lambda c: c.manager.get_preset_names,
    "LoginVaultManager.init_presets": lambda c: c.manager.init_presets,
    "LoginVaultManager.get_total_size_mb": lambda c: c.manager.get_total_size_mb,
    "LoginVault.clear_cache": lambda c: c.vault.clear_cache,
    "LoginVaultManager.clear_caches": lambda c: c.manager.clear_caches,
}
KEYWORDS_ONLY = {"LoginVault.update_config": lambda c: c.vault.update_config}


def _public_callables():
    found = set()
    for module in (pc, lv):
        for name, obj in vars(module).items():
            if isinstance(obj, type) and obj.__module__ == module.__name__:
                found |= {f"{name}.{m}" for m, f in vars(obj).items() if callable(f)}
            elif callable(obj) and getattr(obj, "__module__", None) == module.__name__:
                found.add(name)
    return found


def test_the_table_covers_every_function(figures):
    with figures.case(CHECK):
        assert _public_callables() == set(FUNCTIONS) | set(NO_PARAMETERS) | set(KEYWORDS_ONLY)


def _parameters(function):
    return [p for p in inspect.signature(function).parameters.values() if p.name != "self"]


def _well_formed(draw, ctx, table, skip):
    return {p: draw(make(ctx.home)) for p, (_, _, make) in table.items() if p != skip}


def _call(function, params, kwargs, positional):
    args = []
    if positional:
        for p in params:
            if p.name not in kwargs:
                break
            args.append(kwargs.pop(p.name))
    return function(*args, **kwargs)


def _show(value):
    try:
        return repr(value)[:80]
    except BaseException:  # noqa: BLE001 - a deep or hostile object
        return f"<{type(value).__name__}>"


def _check_outcome(exc, expected, none_ok, param, value):
    wrong_type = expected is not None and type(value) is not expected and not (none_ok and value is None)
    if wrong_type:
        assert type(exc) is TypeError, f"{param}={_show(value)}: {exc!r}"
        assert str(exc) == (f"Argument '{param}' has incorrect type "
                            f"(expected {expected.__name__}, got {type(value).__name__})")
        if isinstance(value, expected):
            assert getattr(exc, "__notes__", None), "no note for a subclass instance"
    elif exc is not None:
        assert isinstance(exc, Exception) and not isinstance(exc, SystemError), f"{param}={_show(value)}: {exc!r}"


@pytest.fixture
def ctx(home, monkeypatch):
    monkeypatch.chdir(home)  # relative paths a fuzzed value names land in the home
    lv._PRESET_PROFILES_CACHE = {}
    return Ctx(home)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_every_parameter_takes_any_object(ctx, figures, function):
    get, table = FUNCTIONS[function]
    target = get(ctx)
    params = _parameters(target if not isinstance(target, type) else target.__init__)
    runs = []

    @settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(data=st.data())
    def fuzz(data):
        param = data.draw(st.sampled_from(sorted(table)), label="param")
        expected, none_ok, well_formed = table[param]
        value = data.draw(objects, label="value")
        if expected is str and type(value) is str:
            # A random text as a name or directory could point anywhere on
            # this machine; texts come from the well-formed values instead.
            value = data.draw(well_formed(ctx.home), label="text")
        kwargs = _well_formed(data.draw, ctx, table, param)
        kwargs[param] = value
        positional = data.draw(st.booleans(), label="positional")
        exc = None
        try:
            _call(get(ctx), params, kwargs, positional)
        except BaseException as caught:  # noqa: BLE001 - judged below
            exc = caught
        runs.append(1)
        _check_outcome(exc, expected, none_ok, param, value)

    with figures.case(CHECK):
        fuzz()
    figures.record(CHECK, len(runs) - 1, 0)
    figures.record(CHECK, 0, 0, f"{len(FUNCTIONS) + len(NO_PARAMETERS) + len(KEYWORDS_ONLY)} functions fuzzed, "
                   f"hypothesis derandomized, {EXAMPLES} examples per function")


@pytest.mark.parametrize("function", sorted(NO_PARAMETERS) + sorted(FUNCTIONS))
@pytest.mark.parametrize("how", ["extra positional", "unknown keyword"])
def test_wrong_arguments_raise_type_error(ctx, figures, function, how):
    with figures.case(CHECK):
        get = NO_PARAMETERS.get(function) or FUNCTIONS[function][0]
        target = get(ctx)
        count = len(_parameters(target if not isinstance(target, type) else target.__init__))
        with pytest.raises(TypeError):
            if how == "extra positional":
                target(*([None] * (count + 1)))
            else:
                target(no_such_parameter=1)


@settings(max_examples=EXAMPLES * 2, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(kwargs=st.dictionaries(st.text(max_size=8), objects, max_size=4))
def test_update_config_takes_any_keywords(ctx, figures, kwargs):
    with figures.case(CHECK):
        try:
            ctx.vault.update_config(**kwargs)
        except BaseException as exc:  # noqa: BLE001
            # The only ordinary failure: a stored value that cannot be merged.
            assert isinstance(exc, Exception) and not isinstance(exc, SystemError), repr(exc)
        ctx.vault._custom_config = {}
