"""Hostile names and paths against every operation that takes a name or
builds a path from one: nothing outside the data root is read, written or
deleted, nothing inside it but the named site file or profile directory
changes, and every refusal is the documented exception.

The sandbox holds the data root (with its own config.json, siblings whose
names share a prefix with the two roots, and hostile entries inside the
roots: symbolic links out of them, to a sibling, to the root itself, loops,
links to files outside) next to an `outside` tree. Each case snapshots the
tree (path, type, mode, size, mtime, content hash) before and after, and an
inotify watch on every directory outside the roots records any file opened
there."""

import ctypes
import ctypes.util
import os
import pathlib
import struct

import sys

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

if sys.platform == "win32":
    pytest.skip("watches with Linux's inotify and plants POSIX links and modes; the names Windows reads as "
                "something else have tests of their own", allow_module_level=True)
if sys.platform == "darwin":
    pytest.skip("watches with Linux's inotify, which macOS lacks", allow_module_level=True)

CHECK = "hostile names"

# -- the sandbox ---------------------------------------------------------------


def build_sandbox(tmp, home, hostile_entries=True):
    """Creates the data root in `home`/.nolvexa and an outside tree in
    `tmp`/outside; returns the paths a case needs."""
    root = home / ".nolvexa"
    sites, vaults, outside = root / "sites", root / "login_vaults", tmp / "outside"
    files = {
        root / "config.json": '{"theme": "dark"}',
        root / "sites_old" / "victim.json": '{"name": "victim"}',
        root / "login_vaults_old" / "config.json": "{}",
        root / "login_vaults_old" / "p" / "config.json": '{"display_name": "sibling"}',
        root / "login_vaults_old" / "p" / "cookies.json": '{"cookies": [{"name": "sibling"}]}',
        outside / "outside.json": "{}",
        outside / "victim" / "secret.json": '{"secret": true}',
        outside / "victim" / "config.json": '{"display_name": "outside"}',
        outside / "victim" / "cookies.json": '{"cookies": [{"name": "outside"}]}',
        outside / "victim" / "sub" / "deep.txt": "deep",
        outside / "linked" / "site.json": '{"name": "link", "display_name": "Linked"}',
        outside / "linked" / "cookies.json": '{"cookies": [{"name": "linked"}]}',
        outside / "linked" / "config.json": '{"display_name": "Linked"}',
        sites / "bystander.json": '{"name": "bystander"}',
        sites / "existing.json": '{"name": "existing", "display_name": "Existing"}',
        vaults / "bystander" / "config.json": '{"display_name": "Bystander"}',
        vaults / "bystander" / "cookies.json": '{"saved_at": 1.0, "count": 0, "cookies": []}',
        vaults / "bystander" / "user_data" / "Default" / "Cookies": "browser data",
    }
    if hostile_entries:
        files.update({
            # Site files whose `name` member is what a caller then passes back.
            sites / "evil.json": '{"name": "../../../outside/victim/secret"}',
            sites / "evilnul.json": '{"name": "a\\u0000b"}',
            sites / "evilbs.json": '{"name": "..\\\\outside"}',
            sites / "dir.json" / "keep.txt": "a directory named like a site file",
            vaults / "existing" / "config.json": '{"display_name": "Existing"}',
            vaults / "plainfile": "a file where a profile directory would go",
        })
    for path, text in files.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    sites.mkdir(parents=True, exist_ok=True)
    vaults.mkdir(parents=True, exist_ok=True)
    (outside / "empty").mkdir()
    if hostile_entries:
        links = {
            sites / "link.json": "../../../outside/linked/site.json",
            sites / "loop.json": "loop.json",
            vaults / "escape": "../../../outside/victim",
            vaults / "sib": "../login_vaults_old",
            vaults / "sibp": "../login_vaults_old/p",
            vaults / "self": ".",
            vaults / "up": "..",
            vaults / "loop": "loop",
            vaults / "loopa": "loopb",
            vaults / "loopb": "loopa",
            vaults / "dangling": "../../../outside/nonexistent",
        }
        (vaults / "cookielink").mkdir()
        links[vaults / "cookielink" / "cookies.json"] = "../../../../outside/linked/cookies.json"
        links[vaults / "cookielink" / "config.json"] = "../../../../outside/linked/config.json"
        for link, target in links.items():
            os.symlink(target, link)
    # The targets of the file links placed in the roots may be read through
    # the link, as a plain read_text would; a write replaces the link itself.
    readable = {root / "config.json", *(outside / "linked").iterdir()}
    return {"root": root, "sites": sites, "vaults": vaults, "outside": outside, "readable": readable}


# -- watching reads and writes outside the roots -------------------------------

IN_ACCESS, IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x1, 0x2, 0x4, 0x8
IN_OPEN, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x20, 0x40, 0x80, 0x100, 0x200
IN_DELETE_SELF, IN_MOVE_SELF, IN_ISDIR = 0x400, 0x800, 0x40000000
WRITES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE \
    | IN_DELETE_SELF | IN_MOVE_SELF
READS = IN_ACCESS | IN_OPEN


class Watch:
    """inotify on every directory of a tree (except skipped subtrees):
    which paths were opened, read or changed while it ran."""

    def __init__(self, top, skip):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._libc = libc
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.skip = set(skip)
        self.dirs = {}
        directories = []
        for directory, subdirs, _ in os.walk(top):
            directory = pathlib.Path(directory)
            subdirs[:] = [d for d in subdirs if directory / d not in skip]
            directories.append(directory)
        # Watches are added after the walk, so the walk's own listing is not seen.
        for directory in directories:
            wd = libc.inotify_add_watch(self.fd, os.fsencode(directory), READS | WRITES)
            if wd < 0:
                raise OSError(ctypes.get_errno(), f"inotify_add_watch {directory}")
            self.dirs[wd] = directory

    def events(self):
        """[(path, mask)], and closes the watch."""
        out = []
        buffer = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            buffer += chunk
        os.close(self.fd)
        offset = 0
        while offset < len(buffer):
            wd, mask, _, length = struct.unpack_from("iIII", buffer, offset)
            name = buffer[offset + 16: offset + 16 + length].rstrip(b"\0")
            offset += 16 + length
            base = self.dirs.get(wd)
            path = base / os.fsdecode(name) if name else base
            # A watched directory also reports the opening of a skipped subdirectory.
            if base is not None and path not in self.skip:
                out.append((path, mask))
        return out


# -- names ---------------------------------------------------------------------

LONG = 255  # NAME_MAX of the usual Linux file systems

NAMES = {
    # traversal
    "dotdot": "..",
    "dotdot-config": "../config",
    "dotdot-outside": "../../../outside/victim/secret",
    "dotdot-sibling": "../login_vaults_old/p",
    "dotdot-inner": "a/../../config",
    "dotdot-backslash": "..\\..\\outside",
    "dotdot-double-slash": "....//",
    "three-dots": "...",
    "dots-inside": "a..b",
    "dotdot-space": " ..",
    # separators
    "slash": "/",
    "slash-inner": "a/b",
    "slash-trailing": "existing/",
    "absolute": "{outside}/victim/secret",
    "absolute-root": "{root}/config",
    "backslash": "\\",
    "backslash-inner": "a\\b",
    "unc": "\\\\server\\share",
    # NUL
    "nul": "\0",
    "nul-inner": "a\0b",
    "nul-suffix": "existing\0.json",
    "nul-dotdot": "..\0",
    # dot
    "dot": ".",
    "dot-slash": "./",
    "dot-space": ". ",
    "hidden": ".hidden",
    "empty": "",
    # long names (ENAMETOOLONG)
    "long-fits-site-file": "x" * (LONG - len(".json")),
    "long-site-file-too-long": "x" * (LONG - len(".json") + 1),
    "long-255": "x" * LONG,
    "long-256": "x" * (LONG + 1),
    "long-4096": "x" * 4096,
    "long-multibyte": "é" * 128,
    "long-path": "a/" * 2100,
    # look-alikes of dots and separators
    "fullwidth-dots": "\uff0e\uff0e",
    "fullwidth-dots-solidus": "\uff0e\uff0e\uff0fconfig",
    "dotdot-fullwidth-solidus": "..\uff0fconfig",
    "division-slash": "\u2215",
    "dots-division-slash": "\uff0e\uff0e\u2215config",
    "one-dot-leaders": "\u2024\u2024",
    "one-dot-leaders-slash": "\u2024\u2024\u2215config",
    "two-dot-leader": "\u2025\u2215config",
    "fraction-slash": "\u2044",
    "fullwidth-backslash": "\uff3c",
    "fullwidth-letters": "\uff45\uff58\uff49\uff53\uff54\uff49\uff4e\uff47",
    "kelvin-sign": "\u212aelvin",
    "dotted-capital-i": "\u0130",
    # encodings and controls
    "percent-encoded": "%2e%2e%2fconfig",
    "newline": "name\n",
    "tab": "\t",
    "escape-sequence": "\x1b[2J",
    "delete-char": "\x7f",
    "lone-surrogate": "\ud800",
    "undecodable-byte": "\udcff",
    # shell and platform names
    "dash-rf": "-rf",
    "tilde": "~",
    "tilde-user": "~root",
    "dollar-home": "$HOME",
    "glob-star": "*",
    "glob-json": "*.json",
    "windows-device": "CON",
    "space": " ",
    # existing entries
    "builtin-site": "github",
    "existing": "existing",
    "plain-file": "plainfile",
    "dir-named-json": "dir",
    # symbolic links inside the roots
    "link-outside": "escape",
    "link-sibling-prefix": "sib",
    "link-into-sibling": "sibp",
    "link-to-root": "self",
    "link-to-parent": "up",
    "link-loop": "loop",  # a loop in both roots
    "link-loop-pair": "loopa",
    "link-dangling": "dangling",
    "link-site-file": "link",
    "links-inside-profile": "cookielink",
    # an ordinary name, which must work everywhere
    "plain": "good_name",
}

PROFILE_ESCAPES = {"escape", "sib", "sibp", "up", "dangling"}


def normalised(name):
    return name.strip().lower().replace(" ", "_")


def valid_site_name(name):
    n = normalised(name)
    return bool(n) and all(ch.isalnum() or ch in "_-" for ch in n)


def invalid_profile_name(name):
    return name == "" or name == "." or ".." in name or "/" in name or "\\" in name


def separator_or_nul(name):
    return any(ch in name for ch in "/\\\0")


# The site keys with a separator or NUL that the sandbox's site files bring
# into the catalogue's view (evil.json, evilnul.json, evilbs.json).
SEPARATED_KEYS_IN_VIEW = {"../../../outside/victim/secret", "a\0b", "..\\outside"}


# -- operations ----------------------------------------------------------------

def _profile(ctx, name):
    return ctx["manager"].get_profile(name)


OPERATIONS = {
    # name: (call, result check, exceptions it may let through)
    "add_site": (lambda c, n: c["catalog"].add_site({"name": n, "login_url": "https://x.test/"}),
                 lambda r: isinstance(r, dict), (ValueError, OSError)),
    "update_site": (lambda c, n: c["catalog"].update_site(n, {"tips": ["changed"]}),
                    lambda r: r is None or isinstance(r, dict), (ValueError, OSError)),
    "remove_site": (lambda c, n: c["catalog"].remove_site(n), lambda r: type(r) is bool, (OSError,)),
    "get_site": (lambda c, n: c["catalog"].get_site(n), lambda r: r is None or isinstance(r, dict), ()),
    "check_profile_exists": (lambda c, n: c["catalog"]._check_profile_exists(n), lambda r: type(r) is bool, ()),
    "init_profiles": (lambda c, n: c["catalog"].init_profiles([n]), lambda r: isinstance(r, list), ()),
    "LoginVault": (lambda c, n: lv.LoginVault(n, c["manager"].base_dir),
                   lambda r: isinstance(r, lv.LoginVault), (ValueError, OSError)),
    "get_profile": (lambda c, n: c["manager"].get_profile(n),
                    lambda r: isinstance(r, lv.LoginVault), (ValueError, OSError)),
    "create_profile": (lambda c, n: c["manager"].create_profile(n, "Display", "https://l.test/", "https://d.test/"),
                       lambda r: isinstance(r, lv.LoginVault), (ValueError, OSError)),
    "delete_profile": (lambda c, n: c["manager"].delete_profile(n), lambda r: type(r) is bool, (ValueError, OSError)),
    "save_cookies": (lambda c, n: _profile(c, n).save_cookies([{"name": "s", "value": "v"}]),
                     lambda r: r is None, (ValueError, OSError)),
    "load_cookies": (lambda c, n: _profile(c, n).load_cookies(), lambda r: isinstance(r, list), (ValueError, OSError)),
    "clear_cookies": (lambda c, n: _profile(c, n).clear_cookies(), lambda r: r is None, (ValueError, OSError)),
    "update_config": (lambda c, n: _profile(c, n).update_config(display_name="D", login_url="https://u.test/"),
                      lambda r: r is None, (ValueError, OSError)),
    "to_dict": (lambda c, n: _profile(c, n).to_dict(), lambda r: isinstance(r, dict), (ValueError, OSError)),
}
PROFILE_OPERATIONS = {"LoginVault", "get_profile", "create_profile", "delete_profile", "save_cookies",
                      "load_cookies", "clear_cookies", "update_config", "to_dict"}


def required_refusal(operation, name, paths):
    """The exception and message (None: any message) that the operation must
    raise for the name, or None when it need not refuse it."""
    if operation == "add_site" and not valid_site_name(name):
        n = normalised(name)
        return ValueError, ("WebsiteNamecannotis empty" if not n else
                            f"Website name can only include letters, numbers, underscores and hyphens: {n}")
    if operation == "update_site" and separator_or_nul(name) and name in SEPARATED_KEYS_IN_VIEW:
        return ValueError, f"Invalid site name: {name}"
    if operation in PROFILE_OPERATIONS:
        if invalid_profile_name(name):
            return ValueError, f"Invalid profile name: {name}"
        if name in PROFILE_ESCAPES:
            return ValueError, f"Profile name '{name}' causes path escape: {(paths['vaults'] / name).resolve()}"
        if name == "self" or "\0" in name or name == "\ud800":
            return ValueError, None
    return None


def may_change(name, paths):
    """Paths inside the roots that an operation on `name` may create,
    change or delete: the site file and the profile directory of that name."""
    allowed = set()
    for key in {name, normalised(name)}:
        if key and "/" not in key and "\0" not in key and key not in (".", ".."):
            allowed.add(paths["sites"] / f"{key}.json")
            allowed.add(paths["vaults"] / key)
    return allowed


def _run(paths, call):
    """Runs `call` with a fresh catalogue and manager on the sandbox while
    watching the outside; returns (outcome, events)."""
    outside_roots = {paths["sites"], paths["vaults"]}
    watch = Watch(paths["top"], outside_roots)
    try:
        ctx = {"catalog": pc.get_portal_catalog(), "manager": lv.get_login_vault_manager()}
        outcome = ("returned", call(ctx))
    except Exception as exc:  # noqa: BLE001 - judged by the caller
        outcome = ("raised", exc)
    finally:
        events = watch.events()
    return outcome, events


def _judge_outside(paths, before_outside, after_outside, events, trees):
    # Writes replace a planted link by a file of its own, so nothing outside
    # the roots may change, not even the file a link points to.
    problems = list(trees.diff(before_outside, after_outside))
    for path, mask in events:
        if mask & WRITES:
            problems.append(f"inotify: {path} changed (mask {mask:#x})")
        elif mask & READS and path not in paths["readable"]:
            problems.append(f"inotify: {path} {'listed' if mask & IN_ISDIR else 'opened'} (mask {mask:#x})")
    return problems


def _inside_changes(before, after, allowed, roots, trees):
    prefixes = tuple(str(a) + os.sep for a in allowed)
    allowed = {str(a) for a in allowed}

    def relevant(path):
        text = str(path)
        return path not in roots and text not in allowed and not text.startswith(prefixes)
    return trees.diff({p: v for p, v in before.items() if relevant(p)},
                      {p: v for p, v in after.items() if relevant(p)})


@pytest.fixture
def sandbox(tmp_path, home):
    paths = build_sandbox(tmp_path, home)
    paths["top"] = tmp_path
    return paths


def _inside(paths, trees):
    return {**trees.snapshot(paths["sites"]), **trees.snapshot(paths["vaults"])}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
def test_hostile_name(sandbox, trees, figures, operation, name):
    with figures.case(CHECK):
        paths = sandbox
        name = name.format(outside=paths["outside"], root=paths["root"])
        call, result_ok, may_raise = OPERATIONS[operation]
        outside_skip = {paths["sites"], paths["vaults"]}
        before_outside = trees.snapshot(paths["top"], outside_skip)
        before_inside = _inside(paths, trees)

        (kind, value), events = _run(paths, lambda ctx: call(ctx, name))

        problems = _judge_outside(paths, before_outside, trees.snapshot(paths["top"], outside_skip), events, trees)
        problems += [f"inside the roots: {c}" for c in _inside_changes(
            before_inside, _inside(paths, trees), may_change(name, paths), {paths["sites"], paths["vaults"]}, trees)]
        refusal = required_refusal(operation, name, paths)
        if refusal:
            expected_type, message = refusal
            if kind != "raised" or not isinstance(value, expected_type):
                problems.append(f"must raise {expected_type.__name__}, got {kind} {value!r}")
            elif message is not None and str(value) != message:
                problems.append(f"message {str(value)!r}, expected {message!r}")
        elif operation == "remove_site" and separator_or_nul(name):
            if (kind, value) != ("returned", False):
                problems.append(f"must return False, got {kind} {value!r}")
        elif operation == "update_site" and separator_or_nul(name):
            if (kind, value) != ("returned", None):  # not in the view: nothing to write
                problems.append(f"must return None, got {kind} {value!r}")
        elif kind == "raised":
            if not isinstance(value, may_raise):
                problems.append(f"raised {type(value).__name__}: {value}")
        elif not result_ok(value):
            problems.append(f"returned {value!r}")
        if kind == "raised" and isinstance(value, SystemError):
            problems.append(f"SystemError: {value}")
        assert not problems, "\n".join(problems)
    figures.record(CHECK, 0, 0, f"{len(NAMES)} names x {len(OPERATIONS)} operations, snapshot + inotify "
                   "of everything outside the roots")


# -- listing a root with hostile entries --------------------------------------

ENTRIES = {
    # entry: (how to make it in the profiles root, expected: listed / skipped / refused)
    "dots-inside": (("dir", "a..b"), "refused"),
    "backslash": (("dir", "a\\b"), "refused"),
    "three-dots": (("dir", "..."), "skipped"),
    "hidden": (("dir", ".hidden"), "skipped"),
    "fullwidth": (("dir", "\uff0e\uff0e\uff0fx"), "listed"),
    "long-255": (("dir", "x" * LONG), "listed"),
    "newline": (("dir", "new\nline"), "listed"),
    "undecodable": (("dir", os.fsdecode(b"\xff")), "listed"),
    "plain-file": (("file", "plain"), "skipped"),
    "fifo": (("fifo", "fifo"), "skipped"),
    "link-outside": (("link", "escape", "../../../outside/victim"), "refused"),
    "link-sibling-prefix": (("link", "sib", "../login_vaults_old"), "refused"),
    "link-into-sibling": (("link", "sibp", "../login_vaults_old/p"), "refused"),
    "link-to-root": (("link", "self", "."), "refused"),
    "link-to-parent": (("link", "up", ".."), "refused"),
    "link-loop": (("link", "loop", "loop"), "skipped"),
    "link-dangling": (("link", "dangling", "../../../outside/nonexistent"), "skipped"),
    "link-to-sibling-profile": (("link", "alias", "bystander"), "listed"),
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_list_profiles_with_hostile_entry(tmp_path, home, trees, figures, entry):
    with figures.case(CHECK):
        (kind, name, *target), expected = entry
        paths = build_sandbox(tmp_path, home, hostile_entries=False)
        paths["top"] = tmp_path
        path = paths["vaults"] / name
        if kind == "dir":
            path.mkdir()
            (path / "config.json").write_text("{}")
        elif kind == "file":
            path.write_text("not a profile")
        elif kind == "fifo":
            os.mkfifo(path)
        else:
            os.symlink(target[0], path)
        outside_skip = {paths["sites"], paths["vaults"]}
        before_outside = trees.snapshot(tmp_path, outside_skip)
        before_inside = _inside(paths, trees)

        (outcome, value), events = _run(paths, lambda ctx: ctx["manager"].list_profiles())

        problems = _judge_outside(paths, before_outside, trees.snapshot(tmp_path, outside_skip), events, trees)
        problems += _inside_changes(before_inside, _inside(paths, trees), set(), {paths["vaults"]}, trees)
        if expected == "refused":
            if outcome != "raised" or type(value) is not ValueError:
                problems.append(f"must raise ValueError, got {outcome} {value!r}")
        elif outcome == "raised":
            problems.append(f"raised {type(value).__name__}: {value}")
        else:
            names = [p["name"] for p in value]
            wanted = sorted({"bystander", name}) if expected == "listed" else ["bystander"]
            if sorted(names) != wanted:
                problems.append(f"listed {names}, expected {wanted}")
        assert not problems, "\n".join(problems)


def test_inotify_sees_what_it_must(tmp_path):
    """The watch itself: an open outside is seen, a stat is not."""
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f").write_text("x")
    watch = Watch(tmp_path, set())
    os.stat(tmp_path / "d" / "f")
    (tmp_path / "d" / "f").read_text()
    seen = watch.events()
    assert (tmp_path / "d" / "f", IN_OPEN) in [(p, m & IN_OPEN) for p, m in seen]
