"""Profile upkeep: clear_cache and clear_caches, clone_profile and
export_profile, on profile trees laid out as Chromium lays them out, and on
hostile ones (links out of the tree, FIFOs, link loops, deep trees)."""

import gzip
import io
import json
import os
import pathlib
import socket
import stat
import subprocess
import sys
import tarfile
import time
import tracemalloc

import pytest

from core.login_vault import LoginVault, LoginVaultManager

MIB = 1024 * 1024

# What only POSIX systems have here: links, FIFOs, descriptor limits, signals,
# and the browser lock as a link naming its host.
POSIX_ONLY = pytest.mark.posix("links, FIFOs, rlimits, signals or the lock as a link")
POSIX = os.name != "nt"

BROWSER_PROFILE_CACHES = ["Cache", "Code Cache", "GPUCache", "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache",
                          "Shared Dictionary/cache", "Service Worker/CacheStorage", "Service Worker/ScriptCache"]
TOP_CACHES = ["GPUPersistentCache", "GrShaderCache", "GraphiteDawnCache", "ShaderCache", "component_crx_cache",
              "extensions_crx_cache"]
# What a login needs, and what stays wherever it is.
KEPT = ["Default/Cookies", "Default/Local Storage/leveldb/000003.log", "Default/IndexedDB/http_x_0.indexeddb.leveldb/1",
        "Default/Login Data", "Default/Preferences", "Default/Extensions/abc/1.0/manifest.json",
        "Default/Service Worker/Database/MANIFEST", "Default/Shared Dictionary/db", "Local State",
        "Profile 1/Cookies", "Profile one/Cache/data_0", "Default/Cache.txt"]


@pytest.fixture(autouse=True)
def presets(empty_presets):
    return empty_presets


@pytest.fixture
def manager(tmp_path):
    return LoginVaultManager(str(tmp_path / "vaults"))


@pytest.fixture
def outside(tmp_path):
    """A directory outside the profiles, which nothing may touch."""
    folder = tmp_path / "outside"
    (folder / "Cache").mkdir(parents=True)
    (folder / "Cache" / "precious").write_bytes(b"p" * 1000)
    (folder / "precious").write_bytes(b"q" * 1000)
    return folder


def write(path, size=10, content=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content if content is not None else os.urandom(size))


def chromium_profile(manager, name="site", cache_bytes=2000):
    """A profile with every cache of the table (Default and Profile 1), the
    browser's lock files, and what a login needs."""
    profile = manager.create_profile(name, display_name="Site", login_url="https://site.test/login")
    user_data = profile.user_data_dir
    for browser_profile in ("Default", "Profile 1"):
        for cache in BROWSER_PROFILE_CACHES:
            write(user_data / browser_profile / cache / "data_0", cache_bytes)
            write(user_data / browser_profile / cache / "index-dir" / "the-real-index", cache_bytes)
    for cache in TOP_CACHES:
        write(user_data / cache / "blob", cache_bytes)
    for kept in KEPT:
        write(user_data / kept, 100)
    if os.name != "nt":  # the lock's shape on POSIX systems; Windows' is the lockfile
        os.symlink("otherhost-1", user_data / "SingletonLock")
        os.symlink("/tmp/socket", user_data / "SingletonSocket")
        os.symlink("123", user_data / "SingletonCookie")
    write(user_data / "lockfile", 0)
    profile.save_cookies([{"name": "sid", "value": "v", "domain": "site.test", "path": "/"}])
    return profile


def cache_bytes_of(user_data):
    total = 0
    for browser_profile in ("Default", "Profile 1"):
        for cache in BROWSER_PROFILE_CACHES:
            total += sum(p.stat().st_size for p in (user_data / browser_profile / cache).rglob("*") if p.is_file())
    return total + sum(p.stat().st_size for c in TOP_CACHES for p in (user_data / c).rglob("*") if p.is_file())


def tree(top):
    """{relative path: (kind, bytes or None)} of everything below top, links as links."""
    found = {}
    for path in sorted(top.rglob("*")):
        rel = path.relative_to(top).as_posix()
        if path.is_symlink():
            found[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            found[rel] = ("dir", None)
        elif path.is_file():
            found[rel] = ("file", path.read_bytes())
        else:
            found[rel] = ("other", None)
    return found


def release_lock(profile):
    for name in ("SingletonLock", "SingletonSocket", "SingletonCookie"):
        if os.path.lexists(profile.user_data_dir / name):
            (profile.user_data_dir / name).unlink()


def hidden_entries(manager):
    return sorted(p.name for p in manager.base_dir.iterdir() if p.name.startswith("."))


# --- clear_cache ---------------------------------------------------------------

def test_clear_cache_removes_every_cache_of_the_table_and_keeps_what_a_login_needs(manager, logs):
    profile = chromium_profile(manager)
    release_lock(profile)
    user_data = profile.user_data_dir
    expected = cache_bytes_of(user_data)
    before = tree(user_data)
    freed = profile.clear_cache()
    assert freed == expected / MIB
    after = tree(user_data)
    for browser_profile in ("Default", "Profile 1"):
        for cache in BROWSER_PROFILE_CACHES:
            assert not (user_data / browser_profile / cache).exists()
    for cache in TOP_CACHES:
        assert not (user_data / cache).exists()
    for kept in KEPT + ["lockfile"]:
        assert after[kept] == before[kept]
    assert profile.cookies_file.exists()
    assert f"Cleared cache (site): {expected / MIB:.2f} MB" in logs.messages("info")
    assert profile.clear_cache() == 0.0


@POSIX_ONLY
@pytest.mark.parametrize("plant", [
    "user_data is a link", "a browser profile is a link", "the cache is a link", "a part inside is a link",
    "the cache is a file", "the cache is a FIFO",
])
def test_a_cache_path_with_a_link_on_the_way_or_no_directory_is_left(manager, outside, plant, tmp_path):
    profile = manager.create_profile("site")
    user_data = profile.user_data_dir
    user_data.mkdir()
    if plant == "user_data is a link":
        user_data.rmdir()
        (outside / "Default").mkdir()
        os.symlink(outside / "Cache", outside / "Default" / "Cache")
        os.symlink(outside, user_data)
    elif plant == "a browser profile is a link":
        os.symlink(outside, user_data / "Default")
    elif plant == "the cache is a link":
        (user_data / "Default").mkdir()
        os.symlink(outside / "Cache", user_data / "Default" / "Cache")
    elif plant == "a part inside is a link":
        (user_data / "Default").mkdir()
        os.symlink(outside, user_data / "Default" / "Service Worker")
        (outside / "CacheStorage").mkdir()
        write(outside / "CacheStorage" / "x", 10)
    elif plant == "the cache is a file":
        write(user_data / "GPUPersistentCache", 100)
    else:
        os.mkfifo(user_data / "ShaderCache")
    before_outside, before_inside = tree(outside), tree(tmp_path / "vaults")
    assert profile.clear_cache() == 0.0
    assert tree(outside) == before_outside and tree(tmp_path / "vaults") == before_inside


@POSIX_ONLY
def test_clear_cache_removes_nothing_while_the_browser_holds_the_profile(manager, logs):
    profile = chromium_profile(manager)  # its lock names another host: in use
    before = tree(profile.user_data_dir)
    assert profile.clear_cache() == 0.0
    assert tree(profile.user_data_dir) == before
    assert "Cache not cleared (site): the browser is using the profile" in logs.messages("warning")


def test_clear_caches_clears_every_profile_and_logs_the_total(manager, logs):
    sizes = {}
    for name in ("a", "b"):
        profile = chromium_profile(manager, name, cache_bytes=3000)
        release_lock(profile)
        sizes[name] = cache_bytes_of(profile.user_data_dir)
    (manager.base_dir / ".hidden" / "user_data" / "Default" / "Cache").mkdir(parents=True)
    (manager.base_dir / "not-a-profile.txt").write_text("x")
    total = manager.clear_caches()
    assert total == pytest.approx(sum(sizes.values()) / MIB)
    assert (manager.base_dir / ".hidden" / "user_data" / "Default" / "Cache").is_dir()
    assert f"Cleared caches of 2 profiles: {total:.2f} MB" in logs.messages("info")


# --- clone_profile --------------------------------------------------------------

def test_clone_copies_settings_cookies_and_browser_data_without_caches_and_locks(manager, logs):
    source = chromium_profile(manager)
    release_lock(source)
    os.chmod(source.user_data_dir / "Default" / "Preferences", 0o640)
    os.chmod(source.user_data_dir / "Local State", 0o444)  # Windows: a read-only file
    os.utime(source.user_data_dir / "Default" / "Login Data", ns=(1_600_000_000_123_456_700, 1_500_000_000_987_654_300))
    os.chmod(source.user_data_dir / "Default" / "Extensions", 0o750)
    clone = manager.clone_profile("site", "copy")
    assert type(clone) is LoginVault and clone.name == "copy"
    assert (clone.display_name, clone.login_url) == ("Site", "https://site.test/login")
    copied = tree(clone.user_data_dir)
    kept = {k: v for k, v in tree(source.user_data_dir).items()
            if not any(k == c or k.startswith(c + "/") for c in
                       [f"{p}/{c}" for p in ("Default", "Profile 1") for c in BROWSER_PROFILE_CACHES] + TOP_CACHES)
            and k not in ("SingletonSocket", "SingletonCookie", "lockfile")}
    assert copied == kept
    assert "Profile one/Cache/data_0" in copied and "Default/Cache.txt" in copied
    for rel in ("Default/Preferences", "Local State", "Default/Login Data", "Default/Extensions", "Default"):
        a, b = (source.user_data_dir / rel).stat(), (clone.user_data_dir / rel).stat()
        assert (stat.S_IMODE(b.st_mode), b.st_mtime_ns) == (stat.S_IMODE(a.st_mode), a.st_mtime_ns), rel
    assert clone.load_cookies() == source.load_cookies()
    assert stat.S_IMODE(clone.cookies_file.stat().st_mode) == (0o600 if POSIX else 0o666)
    assert not clone.is_in_use()
    assert "Cloned profile: site -> copy" in logs.messages("info")
    assert hidden_entries(manager) == []
    assert [p["name"] for p in manager.list_profiles()] == ["copy", "site"]


@pytest.mark.parametrize("stored, expected", [
    (None, {"display_name": "Site", "login_url": "https://site.test/login"}),
    ({"name": "site", "display_name": "site", "note": 1},
     {"name": "copy", "display_name": "copy", "note": 1, "login_url": "https://site.test/login"}),
    ({"display_name": "Mine", "detect_url": "https://site.test/me", "name": "other"},
     {"display_name": "Mine", "detect_url": "https://site.test/me", "name": "other",
      "login_url": "https://site.test/login"}),
    ({"login_url": ""}, {"login_url": "", "display_name": "Site"}),
    ("[1, 2]", {"display_name": "Site", "login_url": "https://site.test/login"}),
], ids=["no-file", "names-renamed", "own-values-kept", "empty-member-kept", "not-an-object"])
def test_clone_config_renames_the_source_and_adds_its_pages(manager, stored, expected):
    source = manager.create_profile("site")
    if stored is None:
        source.ensure_dirs()
    else:
        source.config_file.write_text(stored if isinstance(stored, str) else json.dumps(stored), encoding="utf-8")
    presets = {"site": {"display_name": "Site", "login_url": "https://site.test/login", "detect_url": ""}}
    import core.login_vault as lv
    lv._PRESET_PROFILES_CACHE = presets
    clone = manager.clone_profile("site", "copy")
    assert json.loads(clone.config_file.read_text(encoding="utf-8")) == expected


def test_a_display_name_that_is_the_source_name_becomes_the_target_name(manager):
    manager.create_profile("site").ensure_dirs()
    clone = manager.clone_profile("site", "copy")
    assert clone.display_name == "copy"
    assert json.loads(clone.config_file.read_text(encoding="utf-8")) == {"display_name": "copy"}


@pytest.mark.parametrize("source, target, error, message", [
    ("absent", "copy", ValueError, "Profile not found: absent"),
    ("site", "site", ValueError, "Profile already exists: site"),
    ("site", "other", ValueError, "Profile already exists: other"),
    ("site", "a/b", ValueError, "Invalid profile name: a/b"),
    ("..", "copy", ValueError, "Invalid profile name: .."),
    ("site", 1, TypeError, "Argument 'target' has incorrect type (expected str, got int)"),
    (b"site", "copy", TypeError, "Argument 'source' has incorrect type (expected str, got bytes)"),
])
def test_clone_refuses_what_profile_names_refuse(manager, source, target, error, message):
    manager.create_profile("site").ensure_dirs()
    manager.create_profile("other").ensure_dirs()
    with pytest.raises(error) as caught:
        manager.clone_profile(source, target)
    assert str(caught.value) == message
    assert hidden_entries(manager) == []


@POSIX_ONLY
def test_clone_of_a_profile_in_use_is_refused_and_leaves_nothing(manager, logs):
    chromium_profile(manager)
    assert manager.clone_profile("site", "copy") is None
    assert not (manager.base_dir / "copy").exists() and hidden_entries(manager) == []
    assert "Profile not cloned (site): the browser is using it" in logs.messages("warning")


@POSIX_ONLY
def test_hostile_trees_copy_only_what_lies_inside(manager, outside):
    source = manager.create_profile("site")
    user_data = source.user_data_dir
    user_data.mkdir(parents=True)
    os.symlink(outside / "precious", source.cookies_file)
    write(user_data / "Default" / "Cookies", 10)
    os.symlink(outside, user_data / "Default" / "to-outside")
    os.symlink(outside / "precious", user_data / "Default" / "file-outside")
    os.symlink("loop", user_data / "Default" / "loop")
    os.symlink("b", user_data / "Default" / "a")
    os.symlink("a", user_data / "Default" / "b")
    os.mkfifo(user_data / "Default" / "fifo")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(user_data / "sock"))
    try:
        deep = user_data / "Default"
        for _ in range(200):
            deep = deep / "d"
        write(deep / "leaf", 3)
        clone = manager.clone_profile("site", "copy")
    finally:
        server.close()
    copied = tree(clone.user_data_dir)
    assert not os.path.lexists(clone.cookies_file)
    assert all(kind in ("dir", "file") for kind, _ in copied.values())
    assert "Default/Cookies" in copied and ("Default" + "/d" * 200 + "/leaf") in copied
    assert not any(k.startswith(("Default/to-outside", "Default/file-outside", "Default/fifo", "sock")) for k in copied)
    assert export_and_names(manager, "site")[-1] == "user_data/Default" + "/d" * 200 + "/leaf"


@POSIX_ONLY
def test_a_failure_mid_copy_is_logged_and_leaves_no_temporary(manager, logs):
    """A tree deeper than the descriptors left: the copy fails (EMFILE) and
    leaves nothing behind."""
    source = manager.create_profile("site")
    deep = source.user_data_dir
    for _ in range(120):
        deep = deep / "d"
    write(deep / "leaf", 3)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    in_use = len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 64
    resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + 60, hard))
    try:
        assert manager.clone_profile("site", "copy") is None
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert not (manager.base_dir / "copy").exists() and hidden_entries(manager) == []
    assert any(m.startswith("Failed to clone profile (site): [Errno 24]") for m in logs.messages("error"))


# A live writer's claim on its temporary directory: POSIX, a flock on it;
# Windows, a handle that shares no right to delete it.
HOLD = """
import os, sys, time
if os.name == "nt":
    import ctypes
    from ctypes import wintypes
    create = ctypes.WinDLL("kernel32", use_last_error=True).CreateFileW
    create.restype = wintypes.HANDLE
    create.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p, wintypes.DWORD,
                       wintypes.DWORD, wintypes.HANDLE]
    # FILE_READ_ATTRIBUTES; shares reading and writing; OPEN_EXISTING; a directory
    assert create(sys.argv[1], 0x80, 3, None, 3, 0x02000000, None) not in (None, -1, 2**64 - 1)
else:
    import fcntl
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
time.sleep(60)
"""


def test_clone_sweeps_leftovers_no_live_writer_owns(manager):
    manager.create_profile("site").ensure_dirs()
    old = time.time() - 3600
    names = {"dead": ".clone-abcdefghijkl.tmp", "live": ".import-mnopqrstuvwx.tmp", "young": ".clone-aaaaaaaaaaaa.tmp",
             "other": ".mine.tmp"}
    for key, name in names.items():
        write(manager.base_dir / name / "user_data" / "f", 3)
        if key != "young":
            os.utime(manager.base_dir / name, (old, old))
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(manager.base_dir / names["live"])],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert manager.clone_profile("site", "copy") is not None
        assert hidden_entries(manager) == sorted([names["live"], names["young"], names["other"]])
    finally:
        holder.kill()
        holder.wait()


# --- export_profile -------------------------------------------------------------

def export_and_names(manager, name, **kwargs):
    archive = manager.export_profile(name, manager.base_dir.parent / f"{name}-names.tar.gz")
    with tarfile.open(archive) as tar:
        return [m.name for m in tar.getmembers()]


def test_export_writes_a_portable_archive_of_the_kept_tree(manager, tmp_path, logs):
    profile = chromium_profile(manager)
    release_lock(profile)
    os.utime(profile.user_data_dir / "Default" / "Preferences", ns=(1, 1_500_000_000_250_000_000))
    destination = tmp_path / "out"
    destination.mkdir()
    before = time.time()
    archive = manager.export_profile("site", destination)
    assert type(archive) is type(pathlib.Path()) and archive == destination / "site.tar.gz"
    assert stat.S_IMODE(archive.stat().st_mode) == (0o600 if POSIX else 0o666)
    data = archive.read_bytes()
    # gzip level 6 of the whole tar, whatever pieces it was written in.
    assert gzip.compress(gzip.decompress(data), compresslevel=6, mtime=0) == data
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        assert gzip.decompress(data)[257:263] == b"ustar\x00"  # POSIX (pax), not GNU
        names = [m.name for m in members]
        assert names[:4] == ["manifest.json", "config.json", "cookies.json", "user_data"]
        manifest = json.loads(tar.extractfile("manifest.json").read().decode("utf-8"))
        kept = {f"user_data/{k}": v for k, v in tree(profile.user_data_dir).items()
                if v[0] in ("dir", "file") and not any(k == c or k.startswith(c + "/") for c in
                       [f"{p}/{c}" for p in ("Default", "Profile 1") for c in BROWSER_PROFILE_CACHES] + TOP_CACHES)
                and k != "lockfile"}
        assert sorted(names[4:]) == sorted(kept) and names[4:] == sorted(names[4:])
        for m in members:
            assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "", "")
            assert not m.name.startswith("/") and "\\" not in m.name
            if m.name in kept:
                assert m.isdir() == (kept[m.name][0] == "dir")
                if m.isfile():
                    assert tar.extractfile(m).read() == kept[m.name][1]
        preferences = tar.getmember("user_data/Default/Preferences")
        assert preferences.mtime == pytest.approx(1_500_000_000.25)
        assert preferences.mode == stat.S_IMODE((profile.user_data_dir / "Default" / "Preferences").stat().st_mode)
        assert tar.extractfile("cookies.json").read() == profile.cookies_file.read_bytes()
    assert list(manifest) == ["format", "format_version", "version", "name", "display_name", "login_url", "detect_url",
                              "exported_at"]
    assert manifest["format"] == "nolvexa-profile" and manifest["format_version"] == 1
    assert (manifest["name"], manifest["display_name"], manifest["login_url"], manifest["detect_url"]) == \
        ("site", "Site", "https://site.test/login", "")
    exported = time.mktime(time.strptime(manifest["exported_at"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    assert before - 2 <= exported <= time.time() + 2
    assert f"Exported profile: site -> {archive}" in logs.messages("info")
    assert sorted(os.listdir(destination)) == ["site.tar.gz"]


@POSIX_ONLY
@pytest.mark.parametrize("name", ["a:b", "CON", "con.txt", "Lpt1.log", "conin$", "dot.", "space ", "back\\slash",
                                  "ctl\x01", "ask?", "star*", "pipe|", "lt<", "quote\"", "COM\u00b9"])
def test_export_leaves_out_names_an_import_would_refuse(manager, logs, name):
    profile = manager.create_profile("site")
    write(profile.user_data_dir / "Default" / name / "inside", 3)
    write(profile.user_data_dir / "Default" / "fine.txt", 3)
    names = export_and_names(manager, "site")
    assert "user_data/Default/fine.txt" in names
    assert not any(n.startswith(f"user_data/Default/{name}") for n in names)
    assert any(f"'user_data/Default/{name}'" in m or "Left out of the archive (site)" in m
               for m in logs.messages("warning"))


@POSIX_ONLY
def test_export_leaves_out_a_name_that_is_not_utf8(manager, logs):
    profile = manager.create_profile("site")
    (profile.user_data_dir / "Default").mkdir(parents=True)
    with open(os.path.join(os.fsencode(profile.user_data_dir / "Default"), b"bad\xff"), "wb") as f:
        f.write(b"x")
    assert all("bad" not in n for n in export_and_names(manager, "site"))
    assert any(m.startswith("Left out of the archive (site)") for m in logs.messages("warning"))


def test_export_replaces_an_archive_and_refuses_what_it_must(manager, tmp_path, logs):
    profile = manager.create_profile("site")
    profile.save_cookies([])
    target = tmp_path / "given.tgz"
    target.write_bytes(b"old")
    assert manager.export_profile("site", str(target)) == target
    assert target.read_bytes()[:2] == b"\x1f\x8b"
    assert stat.S_IMODE(target.stat().st_mode) == (0o600 if POSIX else 0o666)
    for value, message in [(1, "int"), (b"x", "bytes"), (None, "NoneType")]:
        with pytest.raises(TypeError) as caught:
            manager.export_profile("site", value)
        assert str(caught.value) == f"Argument 'path' has incorrect type (expected str or os.PathLike, got {message})"
    with pytest.raises(ValueError, match="^Profile not found: absent$"):
        manager.export_profile("absent", target)
    if POSIX:  # the lock as a link naming another host: in use
        profile.user_data_dir.mkdir(exist_ok=True)
        os.symlink("otherhost-1", profile.user_data_dir / "SingletonLock")
        before = target.read_bytes()
        assert manager.export_profile("site", target) is None
        assert target.read_bytes() == before
        assert "Profile not exported (site): the browser is using it" in logs.messages("warning")
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


def test_export_to_an_unwritable_place_is_logged_and_gives_none(manager, tmp_path, logs):
    manager.create_profile("site").ensure_dirs()
    assert manager.export_profile("site", tmp_path / "missing" / "x.tar.gz") is None
    assert any(m.startswith("Failed to export profile (site): [Errno 2]") for m in logs.messages("error"))


def test_export_memory_stays_flat_in_the_profile_size(manager, tmp_path):
    profile = manager.create_profile("site")
    write(profile.user_data_dir / "Default" / "big", content=b"\0" * (64 * MIB))
    tracemalloc.start()
    try:
        assert manager.export_profile("site", tmp_path / "big.tar.gz") is not None
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * MIB


CLONE_CHILD = """
import sys
from core.login_vault import LoginVaultManager
manager = LoginVaultManager(sys.argv[1])
print("started", flush=True)
manager.clone_profile("site", "copy")
print("done", flush=True)
"""


@POSIX_ONLY
@pytest.mark.once
def test_kill_9_at_any_moment_of_a_clone_leaves_no_half_profile(manager):
    import random
    source = manager.create_profile("site")
    for i in range(600):
        write(source.user_data_dir / "Default" / f"dir{i % 17}" / f"file{i}", 100_000)
    expected = tree(source.user_data_dir)
    child = [sys.executable, "-c", CLONE_CHILD, str(manager.base_dir)]
    calibration = subprocess.Popen(child, stdout=subprocess.PIPE, text=True)
    assert calibration.stdout.readline() == "started\n"
    started = time.monotonic()
    assert calibration.stdout.readline() == "done\n"
    duration = time.monotonic() - started
    calibration.wait()
    manager.delete_profile("copy")
    rng = random.Random(28)
    outcomes = set()
    for _ in range(12):
        process = subprocess.Popen(child, stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline() == "started\n"
        time.sleep(rng.uniform(0, duration))
        process.kill()
        process.wait()
        target = manager.base_dir / "copy"
        if target.exists():
            assert tree(target / "user_data") == expected
            assert json.loads((target / "config.json").read_text(encoding="utf-8")) == {"display_name": "copy"}
            outcomes.add("whole")
            manager.delete_profile("copy")
        else:
            outcomes.add("none")
        assert [p["name"] for p in manager.list_profiles()] == ["site"]
    # What the killed clones left is swept by the next one, once no writer owns it.
    old = time.time() - 3600
    for name in hidden_entries(manager):
        os.utime(manager.base_dir / name, (old, old))
    assert manager.clone_profile("site", "copy") is not None
    assert hidden_entries(manager) == []
    assert "none" in outcomes


INTERRUPTED_CHILD = """
import _thread, os, sys, threading, time
from core.login_vault import LoginVaultManager
manager = LoginVaultManager(sys.argv[1])
sent = []
if os.name == "nt":
    # Ctrl-C reaches Windows' interpreter from a thread of its own, as this:
    # the main thread runs the SIGINT handler at its next check.
    def interrupt():
        time.sleep(0.4)
        sent.append(time.monotonic())
        _thread.interrupt_main()
    threading.Thread(target=interrupt, daemon=True).start()
print("started", flush=True)
try:
    getattr(manager, sys.argv[2])("site", *sys.argv[3:])
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), *sent, flush=True)
    print(sorted(os.listdir(sys.argv[1])), flush=True)
"""


@pytest.mark.parametrize("operation", ["clone_profile", "export_profile"])
def test_ctrl_c_stops_a_long_copy_soon_and_leaves_nothing(manager, tmp_path, operation):
    import signal
    source = manager.create_profile("site")
    big = source.user_data_dir / "Default" / "big"
    big.parent.mkdir(parents=True)
    with open(big, "wb") as f:
        f.truncate(1024 * MIB)  # sparse: copied (and compressed) as a gigabyte of zeros
    extra = ["copy"] if operation == "clone_profile" else [str(tmp_path / "out.tar.gz")]
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, str(manager.base_dir), operation, *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "started\n"
        if POSIX:
            time.sleep(0.4)
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
        line = process.stdout.readline().split()
        assert line[0] == "interrupted"
        assert float(line[1]) - (sent if POSIX else float(line[2])) < 1.0
        assert process.stdout.readline().strip() == "['site']"
        assert process.wait(30) == 0
        assert process.stderr.read() == ""  # no "Exception ignored" from a stream left open
    finally:
        process.kill()
        process.wait()
    assert not [n for n in os.listdir(tmp_path) if n != "vaults" and n != "home"]


FULL_DISK_CHILD = """
import logging, os, sys
logging.basicConfig(level=logging.ERROR, format="%(message)s", stream=sys.stdout)
from core.login_vault import LoginVaultManager
manager = LoginVaultManager(os.path.join(sys.argv[1], "vaults"))
profile = manager.create_profile("site")
(profile.user_data_dir / "Default").mkdir(parents=True)
for i in range(3):
    with open(profile.user_data_dir / "Default" / f"f{i}", "wb") as f:
        f.write(os.urandom(1024 * 1024))
print("clone", manager.clone_profile("site", "copy"))
print("export", manager.export_profile("site", os.path.join(sys.argv[1], "site.tar.gz")))
print("left", sorted(n for n in os.listdir(sys.argv[1]) if n != ".nolvexa"), sorted(os.listdir(manager.base_dir)))
"""


@POSIX_ONLY
@pytest.mark.once
def test_a_full_disk_fails_clone_and_export_cleanly(tmp_path):
    """A 4 MiB tmpfs holding a 3 MiB profile: the clone and the archive run
    out of room, are logged, give None and leave nothing."""
    import shutil as shell
    if not shell.which("unshare") or subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k probe "$0"', str(tmp_path)],
            capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a private tmpfs mount")
    out = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=4m full "$0" && exec "$@"', str(tmp_path),
                          sys.executable, "-c", FULL_DISK_CHILD, str(tmp_path)],
                         capture_output=True, text=True, timeout=60, env={**os.environ, "HOME": str(tmp_path)})
    lines = out.stdout.splitlines()
    assert "clone None" in lines and "export None" in lines, out.stdout + out.stderr
    assert any(line.startswith("Failed to clone profile (site): [Errno 28]") for line in lines)
    assert any(line.startswith("Failed to export profile (site): [Errno 28]") for line in lines)
    assert "left ['vaults'] ['site']" in lines


# --- Windows: what the running browser holds open -------------------------------

# A file held open by another process, as the browser holds its lock
# (shared with readers: `share` 1) and its databases (shared with nobody: 0).
HOLD_OPEN = """if True:
    import _winapi, sys
    GENERIC_WRITE, OPEN_ALWAYS = 0x40000000, 4
    handle = _winapi.CreateFile(sys.argv[1], GENERIC_WRITE, int(sys.argv[2]), 0, OPEN_ALWAYS, 0, 0)
    print("held", flush=True)
    sys.stdin.read()
"""


class held_open:
    def __init__(self, path, share):
        self.args = [sys.executable, "-c", HOLD_OPEN, str(path), str(share)]

    def __enter__(self):
        self.child = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "held\n"

    def __exit__(self, *exc):
        self.child.stdin.close()
        self.child.wait(60)


@pytest.mark.windows("Windows' browser holds its lock and its databases open")
@pytest.mark.parametrize("operation", ["clone", "export"])
def test_a_held_lock_refuses_and_a_file_nobody_may_read_fails_cleanly(manager, tmp_path, logs, operation):
    profile = chromium_profile(manager)
    call = {"clone": lambda: manager.clone_profile("site", "copy"),
            "export": lambda: manager.export_profile("site", tmp_path / "site.tar.gz")}[operation]
    with held_open(profile.user_data_dir / "lockfile", 1):
        assert call() is None
    assert f"Profile not {operation.rstrip('e')}ed (site): the browser is using it" in logs.messages("warning")
    with held_open(profile.user_data_dir / "Default" / "Cookies", 0):
        assert call() is None
    assert any(m.startswith(f"Failed to {operation} profile (site): ") for m in logs.messages("error"))
    assert hidden_entries(manager) == [] and not (manager.base_dir / "copy").exists()
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    # Released: the same call succeeds, and leaves only its result.
    assert call() is not None
    assert hidden_entries(manager) == []
    assert (tmp_path / "site.tar.gz").exists() == (operation == "export")
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


@pytest.mark.parametrize("operation", ["clone", "export"])
def test_a_target_that_appears_meanwhile_is_never_replaced(manager, tmp_path, logs, monkeypatch, operation):
    chromium_profile(manager)
    release_lock(manager.get_profile("site"))
    archive = tmp_path / "site.tar.gz"
    target = manager.base_dir / "copy" if operation == "clone" else archive
    checks = []

    def is_in_use(self):
        # Asked first on entry, then once more just before the rename: a
        # profile (or an archive) appears at the target in between.
        checks.append(self.name)
        if len(checks) == 2:
            target.mkdir() if operation == "clone" else target.write_bytes(b"theirs")
        return False

    monkeypatch.setattr(LoginVault, "is_in_use", is_in_use)
    if operation == "clone":
        assert manager.clone_profile("site", "copy") is None
        assert sorted(os.listdir(target)) == []
        assert any(m.startswith("Failed to clone profile (site): ") for m in logs.messages("error"))
    else:
        # An archive's path is replaced by design: the new archive wins.
        assert manager.export_profile("site", archive) == archive
        assert archive.read_bytes()[:2] == b"\x1f\x8b"
    assert len(checks) == 2
    assert hidden_entries(manager) == []
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
