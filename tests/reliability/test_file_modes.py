"""Who may read what the modules write: the saved cookies and the profile
directories are the owner's alone whatever the umask; the other files get
the mode a new file gets, and a rewrite keeps the mode the file had."""

import os
import stat

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

pytestmark = pytest.mark.posix("permission bits do not apply on Windows: files take their folder's access rules")

CHECK = "file modes"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def _profiles_root(home):
    lv.LoginVaultManager()
    return home / ".nolvexa" / "login_vaults"


def _explicit_profiles_root(home):
    root = home / "deep" / "profiles"
    lv.LoginVaultManager(str(root))
    return root


def _created_profile(home):
    return lv.LoginVaultManager().create_profile("made").profile_dir


def _cookies_profile(home):
    vault = lv.LoginVaultManager().get_profile("cookies_first")
    vault.save_cookies([{"name": "sid", "value": "secret"}])
    return vault.profile_dir


def _config_profile(home):
    vault = lv.LoginVaultManager().get_profile("config_first")
    vault.update_config(display_name="Config first")
    return vault.profile_dir


def _ensured_profile(home):
    vault = lv.LoginVaultManager().get_profile("ensured")
    vault.ensure_dirs()
    return vault.profile_dir


def _catalogue_profile(home):
    pc.PortalCatalog().init_profiles(["github"])
    return home / ".nolvexa" / "login_vaults" / "github"


def _preset_profile(home):
    lv._PRESET_PROFILES_CACHE = {"preset_site": {"display_name": "P", "login_url": "", "detect_url": ""}}
    lv.LoginVaultManager().init_presets()
    return home / ".nolvexa" / "login_vaults" / "preset_site"


def _new_cookies(home):
    vault = lv.LoginVaultManager().get_profile("fresh")
    vault.save_cookies([{"name": "sid", "value": "secret"}])
    return vault.cookies_file


def _replaced_cookies(home):
    vault = lv.LoginVaultManager().get_profile("replaced")
    vault.ensure_dirs()
    vault.cookies_file.write_text("{}")
    os.chmod(vault.cookies_file, 0o644)
    vault.save_cookies([{"name": "sid", "value": "secret"}])
    return vault.cookies_file


PRIVATE = {
    # case: (what it does, the path that must be the owner's alone, its mode)
    "profiles root (default)": (_profiles_root, 0o700),
    "profiles root (explicit)": (_explicit_profiles_root, 0o700),
    "create_profile": (_created_profile, 0o700),
    "save_cookies on a new profile": (_cookies_profile, 0o700),
    "update_config on a new profile": (_config_profile, 0o700),
    "ensure_dirs": (_ensured_profile, 0o700),
    "init_profiles of the catalogue": (_catalogue_profile, 0o700),
    "init_presets": (_preset_profile, 0o700),
    "cookies.json, new": (_new_cookies, 0o600),
    "cookies.json, replacing a 0644 file": (_replaced_cookies, 0o600),
}


@pytest.mark.parametrize("umask_value", [0o000, 0o022, 0o077], ids=["umask 000", "umask 022", "umask 077"])
@pytest.mark.parametrize("case", PRIVATE.values(), ids=PRIVATE.keys())
def test_private_paths_are_the_owners_alone(home, umask, figures, case, umask_value):
    with figures.case(CHECK):
        make, expected = case
        umask(umask_value)
        path = make(home)
        assert mode(path) == expected, f"{path}: {mode(path):o}"
    figures.record(CHECK, 0, 0, "cookies.json 0600, profiles root and profile dirs 0700 under umask 000/022/077")


def _site_file(home):
    catalog = pc.PortalCatalog()
    catalog.add_site({"name": "moded"})
    return catalog.base_dir / "moded.json"


def _config_file(home):
    vault = lv.LoginVaultManager().get_profile("moded")
    vault.update_config(login_url="https://moded.test/")
    return vault.config_file


@pytest.mark.parametrize("umask_value", [0o000, 0o022, 0o077], ids=["umask 000", "umask 022", "umask 077"])
@pytest.mark.parametrize("make", [_site_file, _config_file], ids=["site file", "profile config.json"])
def test_other_files_get_the_mode_of_a_new_file(home, umask, figures, make, umask_value):
    with figures.case(CHECK):
        umask(umask_value)
        assert mode(make(home)) == 0o666 & ~umask_value


@pytest.mark.parametrize("rewrite", [
    lambda: pc.PortalCatalog().update_site("moded", {"tips": ["again"]}),
    lambda: pc.PortalCatalog().add_site({"name": "moded"}),
], ids=["update_site", "add_site again"])
def test_a_rewritten_site_file_keeps_its_mode(home, figures, rewrite):
    with figures.case(CHECK):
        path = _site_file(home)
        os.chmod(path, 0o640)
        rewrite()
        assert mode(path) == 0o640


def test_a_rewritten_config_keeps_its_mode(home, figures):
    with figures.case(CHECK):
        path = _config_file(home)
        os.chmod(path, 0o604)
        lv.LoginVaultManager().get_profile("moded").update_config(display_name="Again")
        assert mode(path) == 0o604


# -- the mode before the content ----------------------------------------------------

# The writes whose temporaries the strace check follows, in a child: a new
# owner-only file, owner-only replacing a wider one, a replaced file
# handing on its own narrow mode, and a new file of the default mode.
ORDER_CHILD = """
import os, sys
import core.login_vault as lv, core.portal_catalog as pc
os.umask(0o022)
vault = lv.LoginVaultManager().get_profile("ordered")
vault.save_cookies([{"name": "sid", "value": "secret"}])
os.chmod(vault.cookies_file, 0o644)
vault.save_cookies([{"name": "sid", "value": "again"}])
catalog = pc.PortalCatalog()
catalog.add_site({"name": "restricted"})
os.chmod(catalog.base_dir / "restricted.json", 0o600)
catalog.update_site("restricted", {"tips": ["private"]})
catalog.add_site({"name": "plain"})
"""


def _temporary_events(trace):
    """fd -> [(call, mode or None)] for every temporary the trace opens
    (O_TMPFILE, or a name ending in .tmp), from its open to its close."""
    import re
    events, open_temporaries = [], {}
    for line in trace.splitlines():
        call = re.match(r"(?:\d+ +)?(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
        if not call or int(call[3]) < 0:
            continue
        name, args, result = call[1], call[2], int(call[3])
        fd = args.split(",", 1)[0]
        if name == "openat" and ("O_TMPFILE" in args or '.tmp"' in args):
            mode_arg = re.search(r", (0\d+)$", args)
            open_temporaries[str(result)] = [("open", int(mode_arg[1], 8) if mode_arg else None)]
        elif fd in open_temporaries:
            if name == "fchmod":
                open_temporaries[fd].append(("fchmod", int(args.split(",")[1], 8)))
            elif name in ("write", "pwrite64", "writev"):
                open_temporaries[fd].append(("write", None))
            elif name == "close":
                events.append(open_temporaries.pop(fd))
    return events


def test_no_content_is_written_before_the_temporary_has_its_final_mode(home, tmp_path):
    import shutil
    import subprocess
    import sys
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    log = tmp_path / "trace"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    preload = ["-E", f"LD_PRELOAD={os.environ['LD_PRELOAD']}"] if os.environ.get("LD_PRELOAD") else []
    result = subprocess.run([strace, "-qq", "-f", "--seccomp-bpf", "-o", str(log), "-e", "trace=openat,fchmod,write,pwrite64,writev,close",
                             *preload, sys.executable, "-P", "-c", ORDER_CHILD],
                            env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0 and "ptrace" in result.stderr:
        pytest.skip("strace cannot trace here: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    temporaries = _temporary_events(log.read_text())
    assert len(temporaries) >= 5, temporaries
    for events in temporaries:
        writes = [i for i, (call, _) in enumerate(events) if call == "write"]
        assert writes, events
        modes = [mode for call, mode in events if mode is not None]
        final = modes[-1]
        # Every chmod comes before the first byte, and the mode the file was
        # created with grants nothing beyond the final one.
        assert all(call != "fchmod" for call, _ in events[writes[0]:]), events
        assert modes[0] & ~final == 0, events
