"""The profile check as listings run it. While the manager, the profile
class and the functions they run are the profile module's own, the check
leaves out the profile object nobody sees; it must give the answers and
the log records of the Python steps on every tree, and run the steps
whenever one of those objects has been replaced."""

import contextlib
import itertools
import json
import os
import shutil
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import core.login_vault as lv
import core.portal_catalog as pc

BUILTIN_KEYS = sorted(pc.BUILTIN_SITES)


@contextlib.contextmanager
def python_steps():
    """Every profile object constructed, through a Python __init__ that
    calls the class's own: the class is then no longer as the module made
    it. Yields the names of the objects constructed."""
    own = lv.LoginVault.__init__
    constructed = []

    def __init__(self, name, *args, **kwargs):
        constructed.append(name)
        own(self, name, *args, **kwargs)

    lv.LoginVault.__init__ = __init__
    try:
        yield constructed
    finally:
        lv.LoginVault.__init__ = own


def first_use(logs):
    """A first listing as a new process makes it: no catalogue, manager or
    preset table yet; the answers, the direct checks and the log records."""
    pc._registry = lv._profile_manager = lv._PRESET_PROFILES_CACHE = None
    logs.clear()
    catalog = pc.get_portal_catalog()
    listing = catalog.list_sites()
    checks = {site["name"]: catalog._check_profile_exists(site["name"]) for site in listing}
    again = catalog.list_sites()
    return {"listing": listing, "checks": checks, "again": again, "presets": lv.get_preset_profiles(),
            "records": logs.records}


def both_ways(logs):
    with python_steps() as constructed:
        steps = first_use(logs)
    assert constructed, "the Python steps did not run"
    assert first_use(logs) == steps
    return steps


# --- trees --------------------------------------------------------------------------

STORED = {"display_name": "Stored", "login_url": "https://stored.example/login", "extra": [1, 2]}


def config(content):
    def make(profile, outside):
        profile.mkdir()
        (profile / "config.json").write_bytes(content)
    return make


def config_link(target):
    def make(profile, outside):
        profile.mkdir()
        (outside / "config.json").write_text(json.dumps(STORED), encoding="utf-8")
        os.symlink(target(profile, outside), profile / "config.json")
    return make


def profile_link(target):
    def make(profile, outside):
        os.symlink(target(profile, outside), profile)
    return make


PROFILE_KINDS = {
    "absent": lambda profile, outside: None,
    "empty": lambda profile, outside: profile.mkdir(),
    "browser data only": lambda profile, outside: (profile / "user_data" / "Default").mkdir(parents=True),
    "cookies only": lambda profile, outside: (profile.mkdir(), (profile / "cookies.json").write_text("{}"))[0],
    "hidden file only": lambda profile, outside: (profile.mkdir(), (profile / ".lock").write_text(""))[0],
    "config": config(json.dumps(STORED).encode()),
    "config, one key": config(b'{"detect_url": "https://one.example/"}'),
    "config, empty object": config(b"{}"),
    "config not JSON": config(b"{"),
    "config a list": config(b"[1, 2]"),
    "config a string": config(b'"text"'),
    "config with a byte-order mark": config(b'\xef\xbb\xbf{"display_name": "x"}'),
    "config not UTF-8": config(b'{"display_name": "\xff"}'),
    "config with CR LF": config(b'{\r\n  "display_name": "x"\r\n}'),
    "config a directory": lambda profile, outside: (profile / "config.json").mkdir(parents=True),
    "config a dangling link": config_link(lambda profile, outside: outside / "missing.json"),
    "config a link to a file": config_link(lambda profile, outside: outside / "config.json"),
    "config a link loop": config_link(lambda profile, outside: profile / "config.json"),
    "a file": lambda profile, outside: profile.write_text("not a directory"),
    "a link to a profile inside": profile_link(lambda profile, outside: profile.parent / "shared"),
    "a relative link inside": profile_link(lambda profile, outside: "shared"),
    "a link out of the root": profile_link(lambda profile, outside: outside),
    "a dangling link": profile_link(lambda profile, outside: profile.parent / "nowhere"),
    "a link loop": profile_link(lambda profile, outside: profile),
}

# Names a custom file can give a site: refused ones, odd ones, and the
# name of the shared profile that links point at.
CUSTOM_NAMES = ["a..b", ".", "x/y", "back\\slash", "", " ", "with space", "ünïcode", "shared", "-dash"]
ROOT_KINDS = ["directory", "link to a directory", "missing"]


def build(home, kinds, custom, root_kind):
    data = home / ".nolvexa"
    sites = data / "sites"
    sites.mkdir(parents=True)
    outside = home / "outside"
    outside.mkdir()
    for i, name in enumerate(custom):
        (sites / f"custom{i}.json").write_text(json.dumps({"name": name, "display_name": f"Custom {i}"}),
                                               encoding="utf-8")
    root = data / "login_vaults"
    if root_kind == "missing":
        return
    real = data / "real_vaults" if root_kind == "link to a directory" else root
    real.mkdir()
    if real != root:
        os.symlink(real, root)
    (real / "shared").mkdir(exist_ok=True)
    (real / "shared" / "config.json").write_text("{}", encoding="utf-8")
    for name, kind in kinds.items():
        if name != "shared":
            PROFILE_KINDS[kind](real / name, outside)


counter = itertools.count()

# Names a profile directory can have (not "", the root itself, nor the
# shared profile).
PROFILE_NAMES = BUILTIN_KEYS + ["a..b", "back\\slash", " ", "with space", "ünïcode", "-dash"]

tree = st.fixed_dictionaries({
    "kinds": st.dictionaries(st.sampled_from(PROFILE_NAMES), st.sampled_from(sorted(PROFILE_KINDS)), max_size=12),
    "custom": st.lists(st.sampled_from(CUSTOM_NAMES), max_size=5, unique=True),
    "root": st.sampled_from(ROOT_KINDS),
})


@pytest.mark.posix("trees of symbolic links and names with backslashes or trailing spaces")
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tree)
def test_the_same_answers_and_records_as_the_python_steps(tmp_path, monkeypatch, logs, example):
    home = tmp_path / f"example{next(counter)}"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    build(home, example["kinds"], example["custom"], example["root"])
    both_ways(logs)


NOT_INITIALISED = {"absent", "empty", "a file", "a link out of the root", "a dangling link", "a link loop"}
# A config.json that exists() but cannot be used; a dangling link or a
# link loop does not exist for exists().
UNUSABLE_CONFIG = {"config not JSON", "config a list", "config a string", "config with a byte-order mark",
                   "config not UTF-8", "config a directory"}


@pytest.mark.posix("symbolic links and a name with a trailing space")
@pytest.mark.parametrize("kind", sorted(PROFILE_KINDS))
def test_every_kind_of_profile(home, logs, kind):
    build(home, {"gmail": kind, "with space": kind}, ["with space"], "directory")
    steps = both_ways(logs)
    assert steps["checks"]["gmail"] is (kind not in NOT_INITIALISED)
    warnings = [m for _, level, m in steps["records"] if level == "warning"]
    assert bool(warnings) is (kind in UNUSABLE_CONFIG)


@pytest.mark.posix("a symbolic link out of the root")
def test_a_change_between_two_listings_is_seen(home, logs):
    build(home, {}, [], "directory")
    root = home / ".nolvexa" / "login_vaults"
    catalog = pc.get_portal_catalog()

    def has_profile():
        return {s["name"]: s["has_profile"] for s in catalog.list_sites()}["gmail"]

    assert has_profile() is False
    (root / "gmail").mkdir()
    assert has_profile() is False
    (root / "gmail" / "config.json").write_text("{}", encoding="utf-8")
    assert has_profile() is True
    (root / "gmail" / "config.json").write_text("{", encoding="utf-8")
    logs.clear()
    assert has_profile() is True
    assert logs.messages("warning") == ["Failed to load profile config (gmail): Expecting property name enclosed "
                                        "in double quotes: line 1 column 2 (char 1)"]
    (root / "gmail" / "config.json").unlink()
    assert has_profile() is False
    os.rmdir(root / "gmail")
    os.symlink(home / "outside", root / "gmail")
    (home / "outside" / "config.json").write_text("{}", encoding="utf-8")
    assert has_profile() is False


class OnSecondUse:
    """Runs `change` the second time a listing asks it anything: after the
    first site's check, before the others'."""
    def __init__(self, change):
        self.change, self.uses = change, 0

    def __call__(self):
        self.uses += 1
        if self.uses == 2:
            self.change()


class Truthy(OnSecondUse):
    def __bool__(self):
        self()
        return True


def by_include_builtin(catalog, change):
    return catalog.list_sites(include_builtin=Truthy(change))


def by_the_builtin_table(catalog, change):
    on_use = OnSecondUse(change)

    class Table(dict):
        def __contains__(self, key):
            on_use()
            return dict.__contains__(self, key)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(pc, "BUILTIN_SITES", Table(pc.BUILTIN_SITES))
        return catalog.list_sites()


@pytest.mark.posix("symbolic links")
@pytest.mark.parametrize("list_sites", [by_include_builtin, by_the_builtin_table])
@pytest.mark.parametrize("root_kind", ["directory", "link to a directory"])
def test_a_root_changed_by_code_run_between_two_sites_is_seen(home, list_sites, root_kind):
    """Caller code that a listing runs between two sites makes the profiles
    root a link to another place, where a profile is a link to another one
    inside it: the sites after it are checked there, as the Python steps
    resolve the root again for each site."""
    data = home / ".nolvexa"
    root, first, second = data / "login_vaults", data / "first", data / "second"

    def start():
        if root.is_symlink():
            root.unlink()
        for place in (root, first, second):
            shutil.rmtree(place, ignore_errors=True)
        first.mkdir()
        (second / "shared").mkdir(parents=True)
        (second / "shared" / "config.json").write_text("{}", encoding="utf-8")
        (second / "gmail").symlink_to("shared")
        if root_kind == "directory":
            first.rename(root)
        else:
            root.symlink_to(first)

    def point_root_elsewhere():
        if root.is_symlink():
            root.unlink()
        else:
            root.rename(first)
        root.symlink_to(second)

    def listing():
        start()
        catalog = pc.get_portal_catalog()
        return {s["name"]: s["has_profile"] for s in list_sites(catalog, point_root_elsewhere)}

    (data / "sites").mkdir(parents=True)
    assert BUILTIN_KEYS[0] < "gmail"
    with python_steps():
        steps = listing()
    assert steps["gmail"] is True
    assert listing() == steps


# --- replaced parts: the Python steps run, with the replacement ------------------------

class Recording:
    def __init__(self, answer):
        self.answer = answer
        self.names = []

    def profile(self, name):
        self.names.append(name)
        return self

    def is_initialized(self):
        return self.answer


def replace_is_initialized(monkeypatch, recording):
    monkeypatch.setattr(lv.LoginVault, "is_initialized", lambda self: recording.profile(self.name).answer)


def replace_profile_class(monkeypatch, recording):
    class Profile(lv.LoginVault):
        def is_initialized(self):
            return recording.profile(self.name).answer
    monkeypatch.setattr(lv, "LoginVault", Profile)


def replace_get_profile_on_the_class(monkeypatch, recording):
    monkeypatch.setattr(lv.LoginVaultManager, "get_profile", lambda self, name: recording.profile(name))


def replace_get_profile_on_the_manager(monkeypatch, recording):
    monkeypatch.setattr(lv.get_login_vault_manager(), "get_profile", recording.profile, raising=False)


def replace_the_manager(monkeypatch, recording):
    class Manager(lv.LoginVaultManager):
        def get_profile(self, name):
            return recording.profile(name)
    monkeypatch.setattr(lv, "_profile_manager", Manager())


def replace_the_accessor(monkeypatch, recording):
    monkeypatch.setattr(lv, "get_login_vault_manager", lambda: recording)
    recording.get_profile = recording.profile


def replace_the_catalogue_check(monkeypatch, recording):
    monkeypatch.setattr(pc.PortalCatalog, "_check_profile_exists", lambda self, name: recording.profile(name).answer)


def replace_the_check_of_the_catalogue_object(monkeypatch, recording):
    monkeypatch.setattr(pc.get_portal_catalog(), "_check_profile_exists", lambda name: recording.profile(name).answer,
                        raising=False)


def add_a_setattr(monkeypatch, recording):
    def __setattr__(self, attr, value):
        if attr == "name":
            recording.profile(value)
        object.__setattr__(self, attr, value)
    monkeypatch.setattr(lv.LoginVault, "__setattr__", __setattr__, raising=False)
    recording.answer = True  # the profiles below are initialised


@pytest.mark.parametrize("replace", [
    replace_is_initialized, replace_profile_class, replace_get_profile_on_the_class,
    replace_get_profile_on_the_manager, replace_the_manager, replace_the_accessor, replace_the_catalogue_check,
    replace_the_check_of_the_catalogue_object, add_a_setattr,
])
def test_a_replaced_part_is_run(home, replace):
    build(home, {name: "config" for name in BUILTIN_KEYS}, [], "directory")
    catalog = pc.get_portal_catalog()
    lv.get_preset_profiles()
    recording = Recording("replaced")
    with pytest.MonkeyPatch.context() as patch:
        replace(patch, recording)
        listing = catalog.list_sites()
    assert recording.names == BUILTIN_KEYS
    assert {s["has_profile"] for s in listing} == {recording.answer}
    # Put back as it was, the module's own parts answer again.
    assert {s["has_profile"] for s in catalog.list_sites()} == {True}


def test_replaced_defaults_of_the_constructor_are_used(home, monkeypatch):
    build(home, {"gmail": "config"}, [], "directory")
    catalog = pc.get_portal_catalog()
    assert catalog._check_profile_exists("gmail") is True
    monkeypatch.setattr(lv.LoginVault.__init__, "__defaults__", ("not a dict",))
    assert catalog._check_profile_exists("gmail") is False  # the TypeError of `config`
    monkeypatch.setattr(lv.LoginVault.__init__, "__defaults__", ({"display_name": "From config"},))
    assert catalog._check_profile_exists("gmail") is True


def test_the_module_names_a_check_uses_are_read_at_each_check(home, monkeypatch, logs):
    build(home, {"gmail": "config", "github": "config not JSON"}, [], "directory")
    catalog = pc.get_portal_catalog()
    lv.get_preset_profiles()
    parsed, asked = [], []
    real_json = lv.json
    monkeypatch.setattr(lv, "json", type("J", (), {"loads": staticmethod(
        lambda text: parsed.append(text) or real_json.loads(text))}))
    presets = lv.get_preset_profiles()
    monkeypatch.setattr(lv, "get_preset_profiles", lambda: asked.append(1) or presets)
    logs.clear()
    listing = {s["name"]: s["has_profile"] for s in catalog.list_sites()}
    assert listing["gmail"] is listing["github"] is True
    assert len(parsed) == 2 and len(asked) == len(BUILTIN_KEYS)
    assert [m.split(":")[0] for m in logs.messages("warning")] == ["Failed to load profile config (github)"]


def test_a_preset_entry_that_fails_fails_the_check(home, monkeypatch):
    build(home, {"gmail": "config"}, [], "directory")
    catalog = pc.get_portal_catalog()

    class Entry(dict):
        def get(self, key, default=None):
            raise RuntimeError("no presets")

    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {"gmail": Entry()})
    assert catalog._check_profile_exists("gmail") is False
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {"gmail": {"display_name": "Gmail"}})
    assert catalog._check_profile_exists("gmail") is True


def test_the_first_listing_of_a_process(python_child):
    """The preset table's first load, inside the first listing, and the
    manager's first construction, with the module's own parts and with the
    Python steps: the same answers and the same records."""
    code = textwrap.dedent('''
        import json, os
        home = os.environ["HOME"]
        root = os.path.join(home, ".nolvexa", "login_vaults")
        for name, content in (("gmail", '{"display_name": "Mine"}'), ("github", "{")):
            os.makedirs(os.path.join(root, name), exist_ok=True)
            with open(os.path.join(root, name, "config.json"), "w") as f:
                f.write(content)
        os.makedirs(os.path.join(root, "kimi"), exist_ok=True)
        import core.login_vault as lv
        import core.portal_catalog as pc
        if STEPS:
            lv.LoginVault.spare = None  # no longer as the module made it
        listing = pc.get_portal_catalog().list_sites()
        report({"listing": listing, "records": records, "presets": lv.get_preset_profiles()})
    ''')
    fast = python_child("STEPS = False\n" + code).reports
    steps = python_child("STEPS = True\n" + code).reports
    assert fast == steps
    records = fast[0]["records"]
    assert [m for _, level, m in records if level == "warning"] == [
        "Failed to load profile config (github): Expecting property name enclosed in double quotes: "
        "line 1 column 2 (char 1)"] * 2
    assert sum(m.startswith("Loaded ") for _, _, m in records) == 1
