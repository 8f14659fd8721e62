"""The profile operations added beside the stored formats (session status,
cache removal, clone, export) on the file system's hostile shapes: a
50,000-link chain or a link loop where the profile has a directory or a
file, and their first calls made by two threads at once."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from core.login_vault import LoginVaultManager

pytestmark = [pytest.mark.usefixtures("empty_presets"),
              pytest.mark.posix("links are made only on POSIX systems here")]

CHAIN = 50_000
# Where in a profile the link stands, relative to the profile directory.
PLACES = ["user_data", "user_data/Default/Cache", "user_data/Default/Cookies", "cookies.json"]


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """The head of a chain of CHAIN links ending in a directory outside every profile."""
    folder = tmp_path_factory.mktemp("chain")
    (folder / "end").mkdir()
    (folder / "end" / "precious").write_text("keep")
    target = "end"
    for i in range(CHAIN):
        os.symlink(target, folder / f"l{i}")
        target = f"l{i}"
    return folder / target


def plant(manager, place, kind, chain):
    profile = manager.create_profile("site", login_url="https://site.example/login")
    profile.save_cookies([{"name": "sid", "value": "v", "domain": "site.example", "path": "/", "expires": -1}])
    if place != "user_data":
        (profile.user_data_dir / "Default").mkdir(parents=True)
        (profile.user_data_dir / "Local State").write_text("{}")
    at = profile.profile_dir / place
    if at.is_file():
        at.unlink()
    if kind == "chain":
        os.symlink(chain, at)
    else:
        os.symlink(at.name + ".loop", at)
        os.symlink(at.name, at.parent / (at.name + ".loop"))
    return profile


@pytest.mark.parametrize("kind", ["chain", "loop"])
@pytest.mark.parametrize("place", PLACES)
def test_links_are_never_followed_and_nothing_is_left(tmp_path, chain, place, kind):
    manager = LoginVaultManager(str(tmp_path / "vaults"))
    profile = plant(manager, place, kind, chain)
    before = sorted(p.name for p in (chain.parent / "end").iterdir())

    status = profile.session_status(2e9)
    assert list(status)[:2] == ["state", "site_cookies"]
    assert isinstance(profile.clear_cache(), float)
    clone = manager.clone_profile("site", "copy")
    archive = manager.export_profile("site", tmp_path)

    # What the links pointed at is untouched, and no temporary is left.
    assert sorted(p.name for p in (chain.parent / "end").iterdir()) == before == ["precious"]
    assert [p.name for p in manager.base_dir.iterdir() if p.name.startswith(".")] == []
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
    # A clone or an archive holds no link: a link at the top of user_data is
    # refused whole, one further down is left out.
    if clone is not None:
        assert not any(p.is_symlink() for p in clone.profile_dir.rglob("*"))
    if archive is not None:
        import tarfile
        with tarfile.open(archive) as tar:
            assert all(member.isfile() or member.isdir() for member in tar.getmembers())


FIRST_CALLS = r'''
import json, sys, threading
from core.login_vault import LoginVaultManager
manager = LoginVaultManager(sys.argv[1])
for name in ("a", "b", "c"):
    manager.create_profile(name, login_url="https://site.example/login").save_cookies(
        [{"name": "sid", "value": "v", "domain": ".site.example", "path": "/", "expires": 2e9}])
barrier = threading.Barrier(2)
results = {}
def first_calls(name, wait=True):
    profile = manager.get_profile(name)
    if wait:
        barrier.wait()
    status = profile.session_status(1e9)
    results[name] = [status["state"], status["persistent"], profile.export_cookies("netscape"),
                     profile.import_cookies(profile.export_cookies("selenium")), len(profile.cookie_jar()),
                     manager.export_profile(name, sys.argv[2] + "/" + name + ".tar.gz").name[1:]]
threads = [threading.Thread(target=first_calls, args=(n,)) for n in ("a", "b")]
for t in threads: t.start()
for t in threads: t.join()
first_calls("c", wait=False)  # the same calls once the first ones are done
print(json.dumps(results))
'''


def test_first_calls_from_two_threads_agree_with_later_ones(tmp_path):
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(FIRST_CALLS), str(tmp_path / "vaults"),
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert results["a"] == results["b"] == results["c"]
    assert results["c"][:2] == ["current", 1] and results["c"][3:5] == [1, 1]
