"""Profile paths come out exactly as pathlib's resolve() gives them, whether
the fast native resolution runs (a genuine PosixPath) or the path's own
methods do (any subclass): os.path.realpath of the running interpreter is
the oracle, on chosen and on random link graphs, on link chains and trees
far deeper than any path. (Names the file system cannot take are in
test_files.py, with the other paths the system cannot take.)"""

import os
import pathlib
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import core.login_vault as lv
from core.login_vault import LoginVault, LoginVaultManager


@pytest.fixture(autouse=True)
def no_presets(fresh_singletons, monkeypatch):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})

pytestmark = pytest.mark.posix("link graphs: Windows needs a privilege to make symbolic links, and Wine does not "
                               "follow them; on Windows the interpreter's own realpath resolves")


class OwnPath(type(pathlib.Path())):
    """Forces the path object's own methods."""


@pytest.fixture
def tree(tmp_path):
    real = tmp_path / "real"
    (real / "p").mkdir(parents=True)
    (real / "q").mkdir()
    links = {
        "abs_link": str(real),
        "rel_link": "real",
        "up_link": "real/q/..",
        "chain": "abs_link",
        "loop_a": "loop_b",
        "loop_b": "loop_a",
        "dangling": "nowhere/deeper",
        "self_loop": "self_loop",
    }
    for link, target in links.items():
        os.symlink(target, tmp_path / link)
    os.symlink("../q", real / "p" / "to_q")
    return tmp_path


BASES = ["real", "abs_link", "rel_link", "up_link", "chain", "loop_a", "dangling", "self_loop",
         "missing/deeper", "real/p/to_q", "real/p/to_q/..", "real/./p/../q", "rel_link/p/to_q/../p"]


def outcome(name, base):
    try:
        vault = LoginVault(name, base)
    except (ValueError, OSError) as error:
        return type(error), str(error)
    return tuple(str(getattr(vault, a)) for a in ("profile_dir", "user_data_dir", "cookies_file", "config_file"))


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("name", ["site", "to_q", " "])
def test_native_resolution_matches_pathlib(tree, base, name):
    native = outcome(name, pathlib.Path(tree / base))
    assert native == outcome(name, OwnPath(tree / base))
    if isinstance(native[0], str):
        assert native[0] == str((tree / base / name).resolve())


def test_relative_root_resolves_against_the_working_directory(tree, monkeypatch):
    monkeypatch.chdir(tree)
    native = LoginVault("site", pathlib.Path("rel_link"))
    assert native.profile_dir == (tree / "real" / "site")
    assert native.profile_dir.parts == (tree / "real" / "site").parts
    assert native.profile_dir == LoginVault("site", OwnPath("rel_link")).profile_dir


# -- the interpreter's realpath is the oracle ----------------------------------------

def profile_dir_text(name, base):
    """The profile directory LoginVault(name, base) settles on: its attribute,
    or the path its escape error names."""
    try:
        return str(LoginVault(name, base).profile_dir), True
    except ValueError as error:
        prefix = f"Profile name '{name}' causes path escape: "
        assert str(error).startswith(prefix), error
        return str(error)[len(prefix):], False


def strictly_inside(inner, outer):
    inner, outer = pathlib.PurePath(inner).parts, pathlib.PurePath(outer).parts
    return len(inner) > len(outer) and inner[:len(outer)] == outer


def agrees_with_realpath(name, base):
    expected = os.path.realpath(base / name)
    assert profile_dir_text(name, base) == (expected, strictly_inside(expected, os.path.realpath(base)))


NODES = ["a", "b", "c", "d", "e"]
# What a link may point at, relative to its own directory unless absolute
# ("{top}" is the graph's directory): other nodes, parents, itself, nothing.
TARGETS = [*NODES, *(f"{n}/{m}" for n in NODES for m in NODES[:2]), "..", "../..", ".", "a/..", "a/../b",
           "nowhere", "nowhere/deeper", "{top}", "{top}/a", "{top}/b/c", "{top}/../top/c", "/", "a/./b", "a//b"]


@st.composite
def link_graphs(draw):
    """A directory `top` whose nodes are directories, links to any target
    above, or missing; plus a base path made of node names, "." and ".."."""
    kinds = draw(st.lists(st.sampled_from(["dir", "link", "link", "missing"]), min_size=len(NODES),
                          max_size=len(NODES)))
    graph = {}
    for node, kind in zip(NODES, kinds):
        graph[node] = ("link", draw(st.sampled_from(TARGETS))) if kind == "link" else (kind, None)
    # Links inside the directories, for ".." after a link and chains through them.
    inner = draw(st.dictionaries(st.tuples(st.sampled_from(NODES), st.sampled_from(NODES)),
                                 st.sampled_from(TARGETS), max_size=4))
    base = draw(st.lists(st.sampled_from([*NODES, ".", ".."]), min_size=0, max_size=5))
    anchor = draw(st.sampled_from(["absolute", "relative to the working directory", "through a link to top"]))
    name = draw(st.sampled_from([*NODES, "fresh", "a b"]))
    return graph, inner, base, anchor, name


def build(top, graph, inner):
    top.mkdir()
    for node, (kind, target) in graph.items():
        if kind == "dir":
            (top / node).mkdir()
    for node, (kind, target) in graph.items():
        if kind == "link":
            os.symlink(target.format(top=top), top / node)
    for (directory, node), target in inner.items():
        if graph[directory][0] == "dir" and not os.path.lexists(top / directory / node):
            os.symlink(target.format(top=top), top / directory / node)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(link_graphs())
def test_profile_dirs_are_what_realpath_gives_on_any_link_graph(graph_and_query):
    graph, inner, base, anchor, name = graph_and_query
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        top = scratch / "top"
        build(top, graph, inner)
        (scratch / "alias").symlink_to(top)
        relative = pathlib.Path(*base) if base else pathlib.Path(".")
        previous = os.getcwd()
        try:
            if anchor == "relative to the working directory":
                os.chdir(top)
                base_path = relative
            else:
                base_path = (top if anchor == "absolute" else scratch / "alias") / relative
            agrees_with_realpath(name, base_path)
        finally:
            os.chdir(previous)


@pytest.mark.parametrize("links, base, name", [
    # The link is followed out of the root while its text stays inside.
    ({"login_vaults/gmail": "gmail/../c", "login_vaults/c": "{outside}"}, "login_vaults", "gmail"),
    # A self-loop used as a directory and left with "..".
    ({"login_vaults/x": "x"}, "login_vaults", "x"),
    ({"login_vaults/gmail": "x/../../outside", "login_vaults/x": "x"}, "login_vaults", "gmail"),
    ({"login_vaults/gmail": "loop/..", "login_vaults/loop": "loop"}, "login_vaults", "gmail"),
    # Loops on the way to the root itself.
    ({"root": "root2", "root2": "root"}, "root", "gmail"),
    ({"login_vaults/gmail": "a/../../outside", "login_vaults/a": "b", "login_vaults/b": "a"}, "login_vaults",
     "gmail"),
    # A link through itself: the loop stays as it is, and the rest follows.
    ({"login_vaults/gmail": "gmail//b"}, "login_vaults", "gmail"),
], ids=["link then dotdot", "self-loop", "self-loop then dotdot", "loop as directory", "looping root",
        "two-link loop then dotdot", "through itself"])
def test_known_escapes_resolve_as_realpath_does(tmp_path, links, base, name):
    (tmp_path / "login_vaults").mkdir()
    (tmp_path / "outside").mkdir()
    for link, target in links.items():
        os.symlink(target.format(outside=tmp_path / "outside"), tmp_path / link)
    agrees_with_realpath(name, tmp_path / base)


def test_a_refused_profile_cannot_reach_outside_the_root(tmp_path):
    root, outside = tmp_path / "login_vaults", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "precious").write_text("keep")
    os.symlink("gmail/../c", root / "gmail")
    os.symlink(outside, root / "c")
    manager = LoginVaultManager(str(root))
    with pytest.raises(ValueError, match="causes path escape"):
        manager.delete_profile("gmail")
    with pytest.raises(ValueError, match="causes path escape"):
        manager.get_profile("gmail").save_cookies([])
    assert (outside / "precious").read_text() == "keep"


def chain(directory, length, end):
    """link0 -> link1 -> ... -> link{length-1} -> end, made quickly."""
    fd = os.open(directory, os.O_RDONLY)
    try:
        for i in range(length):
            os.symlink(f"link{i + 1}" if i + 1 < length else end, f"link{i}", dir_fd=fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("length", [20_000, 50_000])
def test_long_link_chains_resolve_without_native_recursion(tmp_path, length):
    root = tmp_path / "login_vaults"
    root.mkdir()
    (root / "end").mkdir()
    chain(root, length, "end")
    os.symlink("link0", root / "gmail")
    agrees_with_realpath("gmail", root)
    # The listing that crashed: every site's profile is checked.
    assert LoginVaultManager(str(root)).list_profiles() == []


@pytest.mark.parametrize("parts", [["d"] * 100_000, ["d", "..", "d"] * 30_000], ids=["deep", "up and down"])
def test_a_root_deeper_than_any_path_gives_what_pathlib_gives(deep_tree, parts):
    base = pathlib.Path(deep_tree, *parts)
    native = outcome("site", base)
    # Too long a path for the system: the stored configuration's exists()
    # raises, as it does for pathlib's own methods.
    assert native == outcome("site", OwnPath(base))
    # Whether that is an error is the running pathlib's to say: 3.13's
    # exists() raises "File name too long", 3.14's answers False.
    assert len(os.fsencode(base)) > 4096


@pytest.mark.parametrize("replaced", ["os.path.realpath", "Path.resolve"])
def test_a_replaced_realpath_or_resolve_is_what_resolves(tmp_path, monkeypatch, replaced):
    # The port stands in only for the library's own functions; a stand-in
    # installed by the caller is called, and its answer is the one used.
    (tmp_path / "root").mkdir()
    calls = []
    if replaced == "os.path.realpath":
        own = os.path.realpath
        monkeypatch.setattr(os.path, "realpath", lambda p, **kw: calls.append(p) or own(p, **kw))
    else:
        own = pathlib.Path.resolve
        monkeypatch.setattr(pathlib.Path, "resolve", lambda self, strict=False: calls.append(self) or own(self, strict))
    profile = LoginVault("site", tmp_path / "root")
    assert calls
    assert profile.profile_dir == (tmp_path / "root" / "site").resolve()


# --- what realpath and Path.resolve read when they run ---------------------------------------
# The port stands in only while everything the interpreter's resolve() would
# read is as the library made it: each change below is one resolve() sees,
# and the profile paths must then be what resolve() gives under it.

import posixpath  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402
import types  # noqa: E402

OWN = types.SimpleNamespace(lstat=os.lstat, readlink=os.readlink, fspath=os.fspath, getcwd=os.getcwd,
                            isinstance=isinstance)


def elsewhere_realpath(filename, *, strict=False):
    return "/srv/elsewhere/" + os.fspath(filename).rpartition("/")[2]


def strict_resolve(self, strict=False):
    return self.with_segments(os.path.realpath(self, strict=True))


def os_with(**changed):
    """A stand-in for the os module that realpath's globals may hold."""
    proxy = types.ModuleType("os")
    proxy.__dict__.update(vars(os))
    proxy.__dict__.update(changed)
    return proxy


READS_OF_RESOLVE = {
    "os.getcwd": lambda mp: mp.setattr(os, "getcwd", lambda: "/srv/elsewhere"),
    "os.lstat": lambda mp: mp.setattr(os, "lstat", lambda p, **kw: OWN.lstat(p.replace("rel_link", "real"), **kw)),
    "os.readlink": lambda mp: mp.setattr(os, "readlink", lambda p, **kw: "real/p"),
    "os.fspath": lambda mp: mp.setattr(os, "fspath", lambda p: OWN.fspath(p).replace("rel_link", "real/q")),
    "stat.S_ISLNK": lambda mp: mp.setattr(stat, "S_ISLNK", lambda mode: False),
    "posixpath.os": lambda mp: mp.setattr(posixpath, "os", os_with(getcwd=lambda: "/srv/elsewhere")),
    "pathlib.os": lambda mp: mp.setattr(pathlib._local if hasattr(pathlib, "_local") else pathlib, "os",
                                        types.SimpleNamespace(path=types.SimpleNamespace(
                                            realpath=elsewhere_realpath))),
    "realpath-code": lambda mp: mp.setattr(os.path.realpath, "__code__", elsewhere_realpath.__code__),
    "resolve-code": lambda mp: mp.setattr(pathlib.Path.resolve, "__code__", strict_resolve.__code__),
    "resolve-default": lambda mp: mp.setattr(pathlib.Path.resolve, "__defaults__", (True,)),
    # A global of posixpath in front of the builtin: every path taken for bytes.
    "isinstance-global": lambda mp: mp.setattr(posixpath, "isinstance",
                                               lambda o, t: t is bytes and OWN.isinstance(o, str)
                                               or OWN.isinstance(o, t), raising=False),
}


def resolve_calls(call):
    """The Python functions of realpath and resolve that run during the call."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("realpath", "resolve"):
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


@pytest.mark.parametrize("base", ["rel_link", "real/p/to_q", "missing"])
@pytest.mark.parametrize("change", READS_OF_RESOLVE.values(), ids=READS_OF_RESOLVE.keys())
def test_profile_dirs_are_what_resolve_gives_under_any_change_it_reads(tree, monkeypatch, change, base):
    monkeypatch.chdir(tree)
    # (An earlier test may have changed pathlib's classes for good.)
    ported = resolve_calls(lambda: LoginVault("site", pathlib.Path(base))) == []
    with monkeypatch.context() as patch:
        change(patch)
        try:
            expected = ("resolved", (pathlib.Path(base) / "site").resolve(), pathlib.Path(base).resolve())
        except Exception as error:  # noqa: BLE001 - the outcome is what is compared
            expected = ("raised", type(error), str(error))
        try:
            got = ("resolved", LoginVault("site", pathlib.Path(base)).profile_dir)
        except Exception as error:  # noqa: BLE001
            got = ("raised", type(error), str(error))
    if expected[0] == "raised":
        assert got == expected
    elif expected[1].parent == expected[2]:
        assert got == expected[:2]
    else:
        assert got[0] == "raised"  # resolved outside the root: refused
    # Undone: the port stands in again.
    assert (resolve_calls(lambda: LoginVault("site", pathlib.Path(base))) == []) == ported


def test_the_port_runs_no_python_code(python_child, tmp_path):
    (tmp_path / "root").mkdir()
    run = python_child(f"""
        import pathlib, sys
        import core.login_vault as lv
        lv._PRESET_PROFILES_CACHE = {{}}
        calls = []
        sys.setprofile(lambda frame, event, arg: event == "call" and calls.append(frame.f_code.co_name))
        lv.LoginVault("site", pathlib.Path({str(tmp_path / "root")!r}))
        sys.setprofile(None)
        report([name for name in calls if name in ("realpath", "resolve")])
    """)
    assert run.reports == [[]]


def test_a_working_directory_replaced_before_the_import_is_read(python_child, tmp_path):
    run = python_child(f"""
        import os, pathlib
        os.getcwd = lambda: "/srv/elsewhere"
        import core.login_vault as lv
        lv._PRESET_PROFILES_CACHE = {{}}
        report([str(lv.LoginVault("site", pathlib.Path("vaults")).profile_dir),
                str((pathlib.Path("vaults") / "site").resolve())])
    """)
    [(ours, expected)] = run.reports
    assert ours == expected == "/srv/elsewhere/vaults/site"
