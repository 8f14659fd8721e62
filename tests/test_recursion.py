"""Rebindings that make our functions call one another without end raise
RecursionError, as the same code written in Python does, instead of running
the C stack out. Each case runs in a child process, so that a crash fails
the case and not the whole run."""

import json
import os
import subprocess
import sys

import pytest

# The same shapes of recursion in plain Python: a method that reaches itself
# through self, and a function that reaches itself through a module-level name.
METHOD_TWIN = """
class Twin:
    def caller(self):
        return self.callee()
Twin.callee = Twin.caller
Twin().caller()
"""
MODULE_TWIN = """
def accessor():
    return Factory()
Factory = accessor
accessor()
"""

CASES = [
    ("_ensure_loaded = get_all_site_names",
     "pc.PortalCatalog._ensure_loaded = pc.PortalCatalog.get_all_site_names",
     "pc.PortalCatalog(root).get_all_site_names()", METHOD_TWIN),
    ("list_sites = get_sites_by_category",
     "pc.PortalCatalog.list_sites = pc.PortalCatalog.get_sites_by_category",
     "pc.PortalCatalog(root).get_sites_by_category('email')", METHOD_TWIN),
    # Two of our frames in each round: list_sites -> _ensure_loaded -> list_sites.
    ("_load_custom_sites = list_sites",
     "pc.PortalCatalog._load_custom_sites = pc.PortalCatalog.list_sites",
     "pc.PortalCatalog(root).list_sites()", METHOD_TWIN),
    ("module-level PortalCatalog = get_portal_catalog",
     "pc.PortalCatalog = pc.get_portal_catalog", "pc.get_portal_catalog()", MODULE_TWIN),
    ("get_size_mb = to_dict",
     "lv.LoginVault.get_size_mb = lv.LoginVault.to_dict",
     "lv.LoginVault('gmail', Path(root)).to_dict()", METHOD_TWIN),
    ("manager's get_profile = delete_profile",
     "lv.LoginVaultManager.get_profile = lv.LoginVaultManager.delete_profile",
     "lv.LoginVaultManager(root).delete_profile('gmail')", METHOD_TWIN),
    ("module-level LoginVaultManager = get_login_vault_manager",
     "lv.LoginVaultManager = lv.get_login_vault_manager", "lv.get_login_vault_manager()", MODULE_TWIN),
    ("module-level LoginVault = create_profile of a manager",
     "manager = lv.LoginVaultManager(root)\n"
     "lv.LoginVault = lambda name, base_dir: manager.create_profile(name)",
     "manager.create_profile('gmail')", MODULE_TWIN),
    # Python frames between ours: a subclass override and a patched method.
    ("subclass _ensure_loaded calling get_site",
     "class Sub(pc.PortalCatalog):\n"
     "    def _ensure_loaded(self):\n"
     "        return self.get_site('gmail')",
     "Sub(root).get_site('gmail')", METHOD_TWIN),
    ("is_initialized patched to call to_dict",
     "lv.LoginVault.is_initialized = lambda self: self.to_dict()",
     "lv.LoginVault('gmail', Path(root)).to_dict()", METHOD_TWIN),
]

CHILD = """
import json, sys, tempfile, threading
from pathlib import Path
import core.portal_catalog as pc
import core.login_vault as lv

def outcome(run):
    try:
        run()
        return None
    except BaseException as e:
        return [type(e).__name__, str(e)]

def in_thread(run):
    box = []
    worker = threading.Thread(target=lambda: box.append(outcome(run)))
    worker.start()
    worker.join()
    return box[0]

def deepest_python_recursion_still_allowed():
    def down(n):
        return 0 if n == 0 else down(n - 1)
    return outcome(lambda: down(sys.getrecursionlimit() - 50))

root = tempfile.mkdtemp()
lv._PRESET_PROFILES_CACHE = {{}}
{setup}
ours = lambda: {call}
first = {runner}(ours)
again = {runner}(ours)
twin = outcome(lambda: exec({twin!r}, {{}}))
print(json.dumps({{"first": first, "again": again, "twin": twin,
                  "afterwards": deepest_python_recursion_still_allowed()}}))
"""


@pytest.mark.parametrize("runner", ["outcome", "in_thread"])
@pytest.mark.parametrize("label, setup, call, twin", CASES, ids=[c[0] for c in CASES])
def test_endless_mutual_calls_raise_recursion_error(tmp_path, home, label, setup, call, twin, runner):
    code = CHILD.format(setup=setup, call=call, twin=twin, runner=runner)
    child = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", code], cwd=tmp_path,
                           env=dict(os.environ, HOME=str(home)), capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, f"the child ended with {child.returncode}\n{child.stderr[-3000:]}"
    seen = json.loads(child.stdout)
    assert seen["twin"][0] == "RecursionError"
    assert seen["first"] == seen["again"] == seen["twin"]
    assert seen["afterwards"] is None  # the recursion counters were given back


# Each round is one of our frames (to_dict) and one Python frame (the
# patched is_initialized), in ours and in the twin alike.
DEPTH_CHILD = """
import json, sys, tempfile
from pathlib import Path
import core.login_vault as lv

lv._PRESET_PROFILES_CACHE = {}
rounds = 0

def is_initialized(self):
    global rounds
    rounds += 1
    return self.to_dict()

class Twin:
    def to_dict(self):
        return self.is_initialized()

lv.LoginVault.is_initialized = Twin.is_initialized = is_initialized

def until_recursion_error(obj):
    global rounds
    rounds = 0
    try:
        obj.to_dict()
    except RecursionError as e:
        return [rounds, str(e)]

ours = lv.LoginVault("gmail", Path(tempfile.mkdtemp()))
seen = {}
# Our calls are C calls, so they count against the interpreter's C recursion
# limit too, which Python-to-Python calls do not; on Windows 3.13 that limit
# is lower than 4000 frames' worth of them.
for limit in (100, 1000) if sys.platform == "win32" else (100, 1000, 4000):
    sys.setrecursionlimit(limit)
    seen[limit] = [until_recursion_error(ours), until_recursion_error(Twin())]
# A limit far above what the C stack holds: the C stack check stops it.
sys.setrecursionlimit(1_000_000)
seen["raised"] = until_recursion_error(ours)
print(json.dumps(seen))
"""


def sanitizer_stack():
    """On 3.13 the C stack check is a count of C calls, sized for ordinary
    frames; the sanitizer build's frames are several times larger, so its
    child gets the stack that count needs."""
    if not os.environ.get("NOLVEXA_EXPECT_SANITIZERS") or sys.platform == "win32":
        return None
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    size = 64 << 20 if hard == resource.RLIM_INFINITY else min(64 << 20, hard)
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (size, hard))


def test_recursion_stops_at_the_depth_where_the_same_python_code_stops(tmp_path, home):
    child = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", DEPTH_CHILD], cwd=tmp_path,
                           env=dict(os.environ, HOME=str(home)), capture_output=True, text=True, timeout=60,
                           preexec_fn=sanitizer_stack())
    assert child.returncode == 0, f"the child ended with {child.returncode}\n{child.stderr[-3000:]}"
    seen = json.loads(child.stdout)
    raised = seen.pop("raised")
    for limit, (ours, twin) in seen.items():
        assert ours == twin, limit
    assert raised is not None and raised[0] > 0
