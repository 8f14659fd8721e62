"""LoginVaultManager.import_profile: a profile made from a profile archive,
trusting nothing in it. Hostile archives are built here with tarfile; each
must be refused with ValueError before anything is written, leaving the
profile it would replace as it was."""

import gzip
import hashlib
import io
import json
import logging
import os
import pathlib
import signal
import stat
import sys
import tarfile
import threading
import time

import pytest

import core.login_vault as lv

pytestmark = [pytest.mark.usefixtures("empty_presets")]

MIB = 1024 * 1024

MANIFEST = {
    "format": "nolvexa-profile", "format_version": 1, "version": "0.3.0", "name": "site",
    "display_name": "Site", "login_url": "https://site.example/login", "detect_url": "https://site.example/home",
    "exported_at": 1767225600.0,
}


def manifest(**changes):
    values = {**MANIFEST, **changes}
    return json.dumps({k: v for k, v in values.items() if v is not ...}).encode()


def regular(name, data=b""):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def directory(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    return info, None


def special(name, kind, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    for field, value in fields.items():
        setattr(info, field, value)
    return info, None


COOKIES = b'{"saved_at": 1767225600.0, "count": 1, "cookies": [{"name": "sid", "value": "1"}]}'


def profile_members(cookies=COOKIES, config=b'{"name": "site"}'):
    return [
        regular("manifest.json", manifest()),
        regular("config.json", config),
        regular("cookies.json", cookies),
        directory("user_data"),
        directory("user_data/Default"),
        regular("user_data/Default/Cookies", b"sqlite bytes" * 100),
        regular("user_data/Local State", b"{}"),
    ]


def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def write_archive(path, members, fmt=tarfile.PAX_FORMAT):
    path.write_bytes(gzip.compress(tar_bytes(members, fmt), compresslevel=6))
    return path


@pytest.fixture
def root(tmp_path):
    return tmp_path / "vaults"


@pytest.fixture
def manager(root):
    return lv.LoginVaultManager(str(root))


@pytest.fixture
def good(tmp_path):
    return write_archive(tmp_path / "good.tar.gz", profile_members())


def snapshot(folder):
    """Every entry below `folder`: its type, mode and content."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = hashlib.sha256(f.read()).hexdigest()
            found[pathlib.PurePath(os.path.relpath(path, folder)).as_posix()] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return found


@pytest.fixture
def old_profile(manager):
    """An existing profile "site" that a refused import must leave as it is."""
    profile = manager.create_profile("site", display_name="Old site")
    profile.save_cookies([{"name": "old", "value": "0"}])
    (profile.user_data_dir / "Default").mkdir(parents=True)
    (profile.user_data_dir / "Default" / "Preferences").write_text("old")
    return profile


# --- what an archive must not hold ----------------------------------------------------

def members_with(*extra, before=()):
    """A valid profile's members with `extra` appended (and `before` first)."""
    return [*before, *profile_members(), *extra]


def pax_sparse(name):
    info = tarfile.TarInfo(name)
    info.size = 10
    info.pax_headers = {"GNU.sparse.map": "0,10", "GNU.sparse.size": "10", "GNU.sparse.offset": "0",
                        "GNU.sparse.numbytes": "10"}
    return info, b"0123456789"


def huge_declared(name):
    info = tarfile.TarInfo(name)
    info.pax_headers = {"size": str(2**40)}
    return info, None


def big_pax_header(name):
    info = tarfile.TarInfo(name)
    info.pax_headers = {"comment": "x" * (3 * MIB)}
    return info, None


NAME_CASES = {
    "absolute": "/etc/passwd",
    "absolute-inside": "/user_data/x",
    "dot-dot": "user_data/../../escape",
    "dot-dot-end": "user_data/Default/..",
    "dot": "user_data/./x",
    "empty-part": "user_data//x",
    "backslash": "user_data\\x",
    "backslash-inside": "user_data/a\\..\\..\\x",
    "colon-drive": "user_data/C:x",
    "colon-stream": "user_data/a:b",
    "control": "user_data/a\x01b",
    "newline": "user_data/a\nb",
    "delete-char": "user_data/a\x7fb",
    "c1-control": "user_data/a\x85b",
    "less-than": "user_data/a<b",
    "greater-than": "user_data/a>b",
    "quote": 'user_data/a"b',
    "pipe": "user_data/a|b",
    "question": "user_data/a?b",
    "star": "user_data/a*b",
    "trailing-dot": "user_data/name.",
    "trailing-space": "user_data/name ",
    "trailing-dot-dir-part": "user_data/dir./x",
    "device-con": "user_data/CON",
    "device-nul-ext": "user_data/nul.txt",
    "device-aux-lower": "user_data/Default/aux",
    "device-prn-space": "user_data/PRN .log",
    "device-com0": "user_data/COM0",
    "device-com9": "user_data/com9.db",
    "device-lpt1": "user_data/LPT1",
    "device-com-superscript": "user_data/COM\u00b9",
    "device-conin": "user_data/CONIN$",
    "device-conout-ext": "user_data/conout$.x",
    "device-dir-part": "user_data/NUL/x",
    "not-utf8": "user_data/caf\udce9",
    "part-too-long": "user_data/" + "x" * 256,
    "name-too-long": "user_data/" + "/".join(["d" * 200] * 21),
    "deep-and-long": "user_data/" + "d/" * 3000 + "x",
}

LAYOUT_CASES = {
    "outside-layout": [regular("notes.txt", b"x")],
    "outside-layout-dir": [directory("other")],
    "user-data-file": [regular("user_data", b"x")],
    "config-dir": [directory("config.json/x")],
    "cookies-below": [regular("cookies.json/x", b"x")],
    "second-manifest": [regular("manifest.json", manifest())],
    "duplicate-file": [regular("cookies.json", b"[]")],
    "duplicate-dir-as-file": [regular("user_data/Default", b"x")],
    "duplicate-case": [regular("user_data/default/cookies", b"x")],
    "below-a-file": [regular("user_data/Local State/x", b"x")],
    "symlink": [special("user_data/link", tarfile.SYMTYPE, linkname="/etc/passwd")],
    "symlink-inside": [special("user_data/link", tarfile.SYMTYPE, linkname="Default")],
    "hard-link": [special("user_data/hard", tarfile.LNKTYPE, linkname="cookies.json")],
    "fifo": [special("user_data/fifo", tarfile.FIFOTYPE)],
    "char-device": [special("user_data/null", tarfile.CHRTYPE, devmajor=1, devminor=3)],
    "block-device": [special("user_data/disk", tarfile.BLKTYPE, devmajor=8, devminor=0)],
    "contiguous": [special("user_data/contig", tarfile.CONTTYPE)],
    "gnu-sparse": [special("user_data/sparse", tarfile.GNUTYPE_SPARSE)],
    "pax-sparse": [pax_sparse("user_data/sparse")],
    "huge-declared-size": [huge_declared("user_data/huge")],
    "header-too-large": [big_pax_header("user_data/x")],
}

MANIFEST_CASES = {
    "config-first": [regular("config.json", b"{}"), *profile_members()[1:]],
    "manifest-is-dir": [directory("manifest.json"), *profile_members()[1:]],
    "manifest-not-json": [regular("manifest.json", b"{nope"), *profile_members()[1:]],
    "manifest-not-utf8": [regular("manifest.json", b'{"name": "\xff"}'), *profile_members()[1:]],
    "manifest-list": [regular("manifest.json", b"[]"), *profile_members()[1:]],
    "manifest-wrong-format": [regular("manifest.json", manifest(format="other")), *profile_members()[1:]],
    "manifest-no-format": [regular("manifest.json", manifest(format=...)), *profile_members()[1:]],
    "manifest-version-2": [regular("manifest.json", manifest(format_version=2)), *profile_members()[1:]],
    "manifest-version-true": [regular("manifest.json", manifest(format_version=True)), *profile_members()[1:]],
    "manifest-version-text": [regular("manifest.json", manifest(format_version="1")), *profile_members()[1:]],
    "manifest-unknown-key": [regular("manifest.json", manifest(extra=1)), *profile_members()[1:]],
    "manifest-name-missing": [regular("manifest.json", manifest(name=...)), *profile_members()[1:]],
    "manifest-name-number": [regular("manifest.json", manifest(name=5)), *profile_members()[1:]],
    "manifest-name-escape": [regular("manifest.json", manifest(name="../site")), *profile_members()[1:]],
    "manifest-name-device": [regular("manifest.json", manifest(name="con")), *profile_members()[1:]],
    "manifest-name-hidden": [regular("manifest.json", manifest(name=".site.tmp")), *profile_members()[1:]],
    "manifest-page-number": [regular("manifest.json", manifest(login_url=1)), *profile_members()[1:]],
    "manifest-too-large": [regular("manifest.json", manifest(version="x" * MIB)), *profile_members()[1:]],
    "config-not-object": profile_members(config=b"[1]"),
    "config-not-json": profile_members(config=b"{"),
    "config-too-large": profile_members(config=b" " * (MIB + 1)),
    "only-manifest-dir": [directory("user_data")],
    "not-a-profile": [regular("README", b"hello"), regular("src/main.c", b"int main;")],
}


def hostile_archives():
    """(id, how to write the archive into a folder, max_bytes)"""
    cases = []
    for case, name in NAME_CASES.items():
        cases.append((f"name-{case}", lambda d, n=name: write_archive(d / "a.tar.gz", members_with(regular(n, b"x"))),
                      None))
    for case, extra in LAYOUT_CASES.items():
        cases.append((case, lambda d, e=extra: write_archive(d / "a.tar.gz", members_with(*e)), None))
    for case, members in MANIFEST_CASES.items():
        cases.append((case, lambda d, m=members: write_archive(d / "a.tar.gz", m), None))

    def raw(content):
        def make(d):
            (d / "a.tar.gz").write_bytes(content(gzip.compress(tar_bytes(profile_members()), compresslevel=6)))
            return d / "a.tar.gz"
        return make

    def flip(data, at):
        data = bytearray(data)
        data[at] ^= 0xFF
        return bytes(data)

    cases += [
        ("gzip-truncated-trailer", raw(lambda g: g[:-4]), None),
        ("gzip-truncated-middle", raw(lambda g: g[: len(g) // 2]), None),
        ("gzip-bad-crc", raw(lambda g: flip(g, -6)), None),
        ("gzip-bad-length", raw(lambda g: flip(g, -2)), None),
        ("gzip-corrupt-data", raw(lambda g: flip(g, len(g) // 2)), None),
        ("gzip-trailing-garbage", raw(lambda g: g + b"garbage!"), None),
        ("not-gzip", raw(lambda g: tar_bytes(profile_members())), None),
        ("empty-file", raw(lambda g: b""), None),
        ("empty-gzip", raw(lambda g: gzip.compress(b"")), None),
        ("tar-truncated-in-member", raw(lambda g: gzip.compress(tar_bytes(profile_members())[:3000])), None),
        ("member-over-max-bytes", lambda d: write_archive(d / "a.tar.gz", members_with(
            regular("user_data/big", b"x" * 5000))), 4096),
        ("decompression-bomb", lambda d: write_archive(d / "a.tar.gz", members_with(
            *[regular(f"user_data/zeros{i}", bytes(3 * MIB)) for i in range(4)])), 8 * MIB),
        ("zero-max-bytes", lambda d: write_archive(d / "a.tar.gz", profile_members()), 0),
    ]
    return cases


HOSTILE = hostile_archives()


@pytest.mark.parametrize("case, make, max_bytes", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_archive_is_refused_and_nothing_is_written(manager, root, old_profile, tmp_path, logs,
                                                           case, make, max_bytes):
    source = tmp_path / "in"
    source.mkdir()
    path = make(source)
    before = snapshot(root)
    arguments = {"replace": True} if max_bytes is None else {"replace": True, "max_bytes": max_bytes}
    with pytest.raises(ValueError) as raised:
        manager.import_profile(path, **arguments)
    assert str(raised.value).startswith("Invalid profile archive: "), raised.value
    assert snapshot(root) == before
    assert logs.messages("error") == [] and not any("Imported" in m for m in logs.messages())


def test_each_refusal_names_its_reason(manager, tmp_path):
    import re
    reasons = {
        "user_data/../x": "member name leaves the profile: 'user_data/../x'",
        "/abs": "absolute member name: '/abs'",
        "user_data/nul.txt": "member name not written alike on every system: 'user_data/nul.txt'",
        "user_data/a\x01": "member name not written alike on every system: 'user_data/a\\x01'",
        "user_data/a\x85": "member name not written alike on every system: 'user_data/a\\x85'",
    }
    for name, reason in reasons.items():
        path = write_archive(tmp_path / "a.tar.gz", members_with(regular(name, b"x")))
        with pytest.raises(ValueError, match="^" + re.escape("Invalid profile archive: " + reason) + "$"):
            manager.import_profile(path)


def test_every_name_windows_reserves_is_refused(manager, root, tmp_path):
    """The interpreter's own rule of Windows names (ntpath.isreserved), on
    every platform: an archive made here must unpack alike there."""
    import ntpath
    candidates = ["CON", "con.txt", "Nul", "aux.tar.gz", "PRN ", "COM1", "lpt9.x", "COM\u00b2", "CONIN$",
                  "conout$", "a*b", "a?", "a<b", "a.", "a ", "a\x1f"]
    for name in [n for n in candidates if ntpath.isreserved(n)]:
        path = write_archive(tmp_path / "a.tar.gz", members_with(regular(f"user_data/{name}", b"x")))
        with pytest.raises(ValueError, match="^Invalid profile archive: "):
            manager.import_profile(path)
    assert not root.exists() or os.listdir(root) == []


# --- what an import writes --------------------------------------------------------------

def test_import_writes_the_profile_private_and_returns_its_vault(manager, root, good, logs):
    profile = manager.import_profile(good)
    assert type(profile) is lv.LoginVault and profile.name == "site"
    assert profile.profile_dir == root / "site"
    assert (profile.profile_dir / "cookies.json").read_bytes() == COOKIES
    assert (profile.user_data_dir / "Default" / "Cookies").read_bytes() == b"sqlite bytes" * 100
    assert profile.load_cookies() == [{"name": "sid", "value": "1"}]
    assert (profile.display_name, profile.login_url, profile.detect_url) == (
        "Site", "https://site.example/login", "https://site.example/home")
    if sys.platform != "win32":
        for path, (kind, mode, _) in snapshot(profile.profile_dir).items():
            assert mode == (0o700 if kind == stat.S_IFDIR else 0o600), path
    assert sorted(os.listdir(root)) == ["site"]
    assert f"Imported profile: site <- {good}" in logs.messages("info")


@pytest.mark.parametrize("config, name, expected", [
    (b'{"name": "site", "display_name": "site", "x": 1}', None,
     {"name": "site", "display_name": "site", "x": 1, "login_url": "https://site.example/login",
      "detect_url": "https://site.example/home"}),
    (b'{"name": "site", "display_name": "site", "x": 1}', "copy",
     {"name": "copy", "display_name": "copy", "x": 1, "login_url": "https://site.example/login",
      "detect_url": "https://site.example/home"}),
    (b'{"login_url": "https://mine/", "display_name": "Mine"}', "copy",
     {"login_url": "https://mine/", "display_name": "Mine", "detect_url": "https://site.example/home"}),
    (None, "copy", {"display_name": "Site", "login_url": "https://site.example/login",
                    "detect_url": "https://site.example/home"}),
], ids=["same-name", "renamed", "own-pages-kept", "no-config"])
def test_config_gets_the_manifests_pages_as_a_clone_does(manager, tmp_path, config, name, expected):
    members = [m for m in profile_members(config=config or b"") if config is not None or m[0].name != "config.json"]
    path = write_archive(tmp_path / "a.tar.gz", members)
    profile = manager.import_profile(path, name)
    assert json.loads((profile.profile_dir / "config.json").read_text(encoding="utf-8")) == expected
    assert list(json.loads((profile.profile_dir / "config.json").read_text(encoding="utf-8"))) == list(expected)


def test_empty_pages_of_the_manifest_are_not_added(manager, tmp_path):
    members = [regular("manifest.json", manifest(display_name="", login_url="", detect_url=...)),
               regular("cookies.json", b'{"cookies": []}')]
    profile = manager.import_profile(write_archive(tmp_path / "a.tar.gz", members))
    assert not (profile.profile_dir / "config.json").exists()
    assert profile.load_cookies() == []


def test_missing_parents_and_ustar_and_gnu_archives(manager, tmp_path):
    members = [regular("manifest.json", manifest()), regular("user_data/Default/deep/file", b"x")]
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
        path = write_archive(tmp_path / "a.tar.gz", members, fmt)
        profile = manager.import_profile(path, f"p{fmt}")
        assert (profile.user_data_dir / "Default" / "deep" / "file").read_bytes() == b"x"


def test_existing_profile_needs_replace(manager, root, old_profile, good):
    before = snapshot(root)
    with pytest.raises(ValueError, match="^Profile already exists: site$"):
        manager.import_profile(good)
    assert snapshot(root) == before


def test_replace_swaps_the_whole_profile(manager, root, old_profile, good):
    profile = manager.import_profile(good, replace=True)
    assert profile.load_cookies() == [{"name": "sid", "value": "1"}]
    assert not (profile.user_data_dir / "Default" / "Preferences").exists()
    assert sorted(os.listdir(root)) == ["site"]


@pytest.mark.parametrize("answers", [[True], [False, True]], ids=["at-start", "just-before-the-rename"])
def test_a_profile_the_browser_holds_is_not_replaced(manager, root, old_profile, good, logs, monkeypatch, answers):
    asked = iter(answers)
    monkeypatch.setattr(lv.LoginVault, "is_in_use", lambda self: next(asked))
    before = snapshot(root)
    assert manager.import_profile(good, replace=True) is None
    assert snapshot(root) == before
    assert logs.messages("warning") == ["Profile not imported (site): the browser is using it"]


def test_invalid_names_given(manager, root, good):
    for name, message in [("../x", "Invalid profile name: ../x"), (".hidden", "Invalid profile name: .hidden")]:
        with pytest.raises(ValueError, match=f"^{message.replace('.', '[.]')}$"):
            manager.import_profile(good, name)
    assert os.listdir(root) == []


class Fspath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


@pytest.mark.parametrize("arguments, error, message", [
    ({"path": b"a.tar.gz"}, TypeError,
     "Argument 'path' has incorrect type (expected str or os.PathLike, got bytes)"),
    ({"path": 5}, TypeError, "Argument 'path' has incorrect type (expected str or os.PathLike, got int)"),
    ({"path": Fspath(b"a")}, TypeError,
     "Argument 'path' has incorrect type (expected str or os.PathLike, got bytes)"),
    ({"max_bytes": "1"}, TypeError, "Argument 'max_bytes' has incorrect type (expected int, got str)"),
    ({"max_bytes": True}, TypeError, "Argument 'max_bytes' has incorrect type (expected int, got bool)"),
    ({"max_bytes": 1.0}, TypeError, "Argument 'max_bytes' has incorrect type (expected int, got float)"),
    ({"max_bytes": -1}, ValueError, "max_bytes must not be negative"),
    ({"name": 5}, TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
])
def test_wrong_arguments(manager, good, arguments, error, message):
    with pytest.raises(error) as raised:
        manager.import_profile(**{"path": good, **arguments})
    assert str(raised.value) == message


def test_every_path_kind_and_positional_arguments(manager, good):
    assert manager.import_profile(str(good), "a").name == "a"
    assert manager.import_profile(Fspath(str(good)), "b", False, 2**40).name == "b"
    assert manager.import_profile(good, name="c", replace=True, max_bytes=2**70).name == "c"


def test_os_failures_are_logged_and_give_none(manager, root, tmp_path, logs):
    missing = tmp_path / "missing.tar.gz"
    assert manager.import_profile(missing) is None
    assert logs.messages("error") == [
        f"Failed to import profile ({missing}): [Errno 2] No such file or directory: {str(missing)!r}"]
    assert manager.import_profile(tmp_path) is None
    assert len(logs.messages("error")) == 2
    assert os.listdir(root) == []


@pytest.mark.posix("a write refused by RLIMIT_FSIZE")
def test_a_write_the_system_refuses_leaves_the_old_profile_and_no_temporary(manager, root, old_profile, tmp_path,
                                                                           logs):
    import resource
    path = write_archive(tmp_path / "a.tar.gz", members_with(regular("user_data/big", os.urandom(300_000))))
    before = snapshot(root)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, limits[1]))
    try:
        assert manager.import_profile(path, replace=True) is None
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert snapshot(root) == before
    assert logs.messages("error") == [f"Failed to import profile ({path}): [Errno 27] File too large"]


@pytest.mark.posix("a FIFO feeds the archive slowly")
def test_ctrl_c_propagates_and_leaves_no_temporary(manager, root, tmp_path):
    data = gzip.compress(tar_bytes(profile_members()), compresslevel=6)
    fifo = tmp_path / "slow.tar.gz"
    os.mkfifo(fifo)
    main = threading.get_ident()

    def feed():
        with open(fifo, "wb") as f:
            f.write(data[: len(data) // 2])
            f.flush()
            time.sleep(0.3)
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.5)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            manager.import_profile(fifo)
    finally:
        feeder.join()
    assert os.listdir(root) == []


# --- an interrupted swap --------------------------------------------------------------

INCOMING = ".import-abcdefghijkl.tmp"


def plant_profile(path, marker, age=3600):
    (path / "user_data").mkdir(parents=True)
    (path / "cookies.json").write_text(marker)
    past = time.time() - age
    os.utime(path, (past, past))


@pytest.mark.parametrize("target, staged, whole, expected", [
    (False, True, True, "new"),
    (False, True, False, "old"),
    (False, False, True, "old"),
    (False, False, False, "old"),
    (True, True, True, "target"),
    (True, False, False, "target"),
], ids=["between-renames-new-whole", "between-renames-no-marker", "marker-without-new", "old-out-only",
        "after-swap", "target-kept"])
def test_an_interrupted_swap_is_finished_by_the_next_import(manager, root, good, target, staged, whole, expected):
    plant_profile(root / ".site.outgoing.tmp", "old")
    if staged:
        plant_profile(root / INCOMING, "new")
    if whole:
        (root / ".site.incoming.whole").write_text(INCOMING)
    if target:
        plant_profile(root / "site", "target")
    manager.import_profile(good, "other")
    assert (root / "site" / "cookies.json").read_text() == expected
    assert sorted(os.listdir(root)) == ["other", "site"]


def test_a_marker_whose_old_profile_never_left_goes(manager, root, good):
    plant_profile(root / "site", "target")
    plant_profile(root / INCOMING, "new")
    (root / ".site.incoming.whole").write_text(INCOMING)
    manager.import_profile(good, "other")
    assert (root / "site" / "cookies.json").read_text() == "target"
    assert sorted(os.listdir(root)) == ["other", "site"]


def test_a_swap_whose_writer_may_still_run_is_left_alone(manager, root, good):
    plant_profile(root / ".site.outgoing.tmp", "old", age=0)
    manager.import_profile(good, "other")
    assert sorted(os.listdir(root)) == [".site.outgoing.tmp", "other"]


# --- moving a profile between data roots ----------------------------------------------

def test_export_then_import_into_another_data_root(tmp_path):
    here = lv.LoginVaultManager(str(tmp_path / "here"))
    profile = here.create_profile("site", display_name="Site", login_url="https://site.example/login")
    profile.save_cookies([{"name": "sid", "value": "s3cret", "domain": ".site.example", "path": "/"}])
    (profile.user_data_dir / "Default" / "Cache").mkdir(parents=True)
    (profile.user_data_dir / "Default" / "Cache" / "data_0").write_bytes(b"cache" * 1000)
    (profile.user_data_dir / "Default" / "Local Storage").mkdir()
    (profile.user_data_dir / "Default" / "Local Storage" / "000003.log").write_bytes(bytes(range(256)) * 40)
    (profile.user_data_dir / "Local State").write_text('{"profile": {}}')
    archive = here.export_profile("site", tmp_path)

    there = lv.LoginVaultManager(str(tmp_path / "there"))
    moved = there.import_profile(archive, "moved")
    assert moved.name == "moved" and moved.profile_dir == tmp_path / "there" / "moved"
    assert moved.load_cookies() == profile.load_cookies()
    assert (moved.display_name, moved.login_url) == ("Site", "https://site.example/login")
    kept = {p: c for p, c in snapshot(profile.user_data_dir).items() if not p.startswith("Default/Cache")}
    assert {p: c[::2] for p, c in snapshot(moved.user_data_dir).items()} == {p: c[::2] for p, c in kept.items()}
    assert sorted(os.listdir(tmp_path / "there")) == ["moved"]


KILL_CHILD = r"""
import sys
import core.login_vault as lv
lv._PRESET_PROFILES_CACHE = {}
manager = lv.LoginVaultManager(sys.argv[1])
archives = sys.argv[2:]
i = 0
while True:
    manager.import_profile(archives[i % 2], "site", replace=True)
    print(i, flush=True)
    i += 1
"""


def tree_of(letter, files=150):
    members = [regular("manifest.json", manifest()), regular("cookies.json", letter.encode() * 10),
               directory("user_data")]
    members += [regular(f"user_data/Default/f{i:03}", letter.encode() * (4000 + i)) for i in range(files)]
    return members


@pytest.mark.once
@pytest.mark.posix("kill -9 of a child process")
def test_replace_killed_at_random_moments_leaves_old_or_new_whole(manager, root, tmp_path):
    import random
    import subprocess
    archives = [write_archive(tmp_path / f"{letter}.tar.gz", tree_of(letter)) for letter in "AB"]
    manager.import_profile(archives[0], "site")
    expected = {letter: {p: c for p, c in snapshot(root / "site").items()} for letter in "A"}
    manager.import_profile(archives[1], "site", replace=True)
    expected["B"] = snapshot(root / "site")
    probe = write_archive(tmp_path / "probe.tar.gz", [regular("manifest.json", manifest(name="probe"))])
    rng = random.Random(28)
    seen = set()
    for _ in range(25):
        child = subprocess.Popen([sys.executable, "-P", "-c", KILL_CHILD, str(root), *map(str, archives)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        child.stdout.readline()  # one whole import done: the kills land in later ones
        time.sleep(rng.uniform(0, 0.15))
        child.kill()
        child.wait()
        child.stdout.close()
        # The writer is gone; its temporaries count as left over once old enough.
        past = time.time() - 3600
        for entry in os.listdir(root):
            if entry.startswith("."):
                os.utime(root / entry, (past, past))
        manager.import_profile(probe, replace=True)
        found = snapshot(root / "site")
        letter = next((k for k, v in expected.items() if v == found), None)
        assert letter, "the profile is neither the old one nor the new one, whole"
        seen.add(letter)
        assert sorted(os.listdir(root)) == ["probe", "site"]
    assert seen == {"A", "B"}
