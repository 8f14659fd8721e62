"""Profile upkeep on real Chromium profiles: a page with large cacheable
resources fills the caches; clear_cache frees them and the next launch still
has the cookie, the localStorage value and the IndexedDB record; while the
browser runs nothing is removed and no clone is made; a clone of a closed
profile runs in a second browser beside the first, and both send the
cookie."""

import http.server
import os
import threading

import local_site  # the examples' shared module, loaded by conftest
import pytest

MIB = 1024 * 1024
CACHES = ["Cache", "Code Cache", "GPUCache", "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache",
          "Shared Dictionary/cache", "Service Worker/CacheStorage", "Service Worker/ScriptCache"]
TOP_CACHES = ["GPUPersistentCache", "GrShaderCache", "GraphiteDawnCache", "ShaderCache", "component_crx_cache",
              "extensions_crx_cache"]

pytestmark = [pytest.mark.posix("drives the Linux system's Chromium, which the Windows run under Wine cannot start"),
              pytest.mark.parametrize("client", ["playwright"], indirect=True)]

# A page that stores a value in each of the browser's stores a login may
# use, and pulls large scripts the browser caches (and compiles to its code
# cache).
PAGE = b"""<!doctype html><title>upkeep</title>
<script src="/big/1.js"></script><script src="/big/2.js"></script><script src="/big/3.js"></script>
<script>
localStorage.setItem("kept", "local-value");
window.stored = new Promise((resolve, reject) => {
  const open = indexedDB.open("upkeep", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("records");
  open.onsuccess = () => {
    const tx = open.result.transaction("records", "readwrite");
    tx.objectStore("records").put("idb-value", "kept");
    tx.oncomplete = () => resolve(true);
    tx.onerror = () => reject(tx.error);
  };
  open.onerror = () => reject(open.error);
});
caches.open("site").then(c => c.put("/cached", new Response("x".repeat(1 << 20))));
</script>"""

READ_BACK = """() => new Promise((resolve, reject) => {
  const open = indexedDB.open("upkeep", 1);
  open.onsuccess = () => {
    const request = open.result.transaction("records").objectStore("records").get("kept");
    request.onsuccess = () => resolve([localStorage.getItem("kept"), request.result]);
    request.onerror = () => reject(request.error);
  };
  open.onerror = () => reject(open.error);
})"""


def big_script(n):
    # Distinct large functions: the browser keeps them in its cache and compiles them to its code cache.
    body = "".join(f"function f{n}_{i}(a){{return a*{i}+{n};}}\n" for i in range(60000))
    return body.encode()


class CachingSite:
    """127.0.0.1 serving the page, its large cacheable scripts and an echo
    of the cookies sent, per path."""

    def __init__(self):
        cookies = self.cookies = []
        scripts = {f"/big/{n}.js": big_script(n) for n in (1, 2, 3)}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                cookies.append((self.path, self.headers.get("Cookie")))
                self.send_response(200)
                if self.path in scripts:
                    self.send_header("Content-Type", "text/javascript")
                    self.send_header("Cache-Control", "public, max-age=86400")
                    self.send_header("Content-Length", str(len(scripts[self.path])))
                    self.end_headers()
                    self.wfile.write(scripts[self.path])
                    return
                self.send_header("Content-Type", "text/html; charset=utf-8")
                if self.path == "/":
                    self.send_header("Set-Cookie", "remember=token-1; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax")
                self.end_headers()
                self.wfile.write(PAGE if self.path == "/" else b"<!doctype html><title>echo</title>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}{path}"

    def sent_cookie(self, path):
        return [header for p, header in self.cookies if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.fixture
def caching_site():
    served = CachingSite()
    yield served
    served.close()


def launch(client, profile):
    return client.playwright.chromium.launch_persistent_context(
        profile.user_data_dir, executable_path=client.chromium, headless=True, args=local_site.browser_flags(),
        timeout=60_000)


def browse(client, profile, site):
    context = launch(client, profile)
    page = context.new_page()
    page.goto(site.url("/"))
    page.evaluate("() => window.stored")
    page.wait_for_timeout(500)
    return context


def cache_bytes(user_data):
    total = 0
    places = [user_data / c for c in TOP_CACHES]
    for browser_profile in [p for p in user_data.iterdir() if p.name == "Default" or p.name.startswith("Profile ")]:
        places += [browser_profile / c for c in CACHES]
    for place in places:
        if place.is_dir() and not place.is_symlink():
            total += sum(f.lstat().st_size for f in place.rglob("*") if f.is_file() and not f.is_symlink())
    return total


def snapshot(user_data):
    return {p: p.lstat().st_size for p in user_data.rglob("*") if p.is_file()}


def test_clear_cache_frees_the_caches_and_keeps_the_login_and_site_data(client, manager, caching_site, logs):
    profile = manager.create_profile("cached")
    context = browse(client, profile, caching_site)
    try:
        # While the browser runs: in use, nothing removed, no clone.
        assert profile.is_in_use()
        before = {p for p in profile.user_data_dir.rglob("*")}
        assert profile.clear_cache() == 0.0
        assert manager.clone_profile("cached", "copy") is None
        assert manager.export_profile("cached", profile.base_dir.parent / "cached.tar.gz") is None
        assert before <= {p for p in profile.user_data_dir.rglob("*")}
        assert not (profile.base_dir / "copy").exists()
    finally:
        context.close()
    cached = cache_bytes(profile.user_data_dir)
    assert cached > 1 * MIB
    assert (profile.user_data_dir / "Default" / "Cache").is_dir()
    freed = profile.clear_cache()
    assert freed * MIB >= cached
    assert not (profile.user_data_dir / "Default" / "Cache").exists()
    assert not (profile.user_data_dir / "Default" / "Service Worker" / "CacheStorage").exists()
    context = launch(client, profile)
    try:
        page = context.new_page()
        page.goto(caching_site.url("/again"))
        assert page.evaluate(READ_BACK) == ["local-value", "idb-value"]
    finally:
        context.close()
    assert caching_site.sent_cookie("/again") == ["remember=token-1"]


def test_a_clone_runs_beside_its_source_and_both_send_the_cookie(client, manager, caching_site, logs):
    source = manager.create_profile("source")
    browse(client, source, caching_site).close()
    clone = manager.clone_profile("source", "clone")
    assert clone is not None and not (clone.user_data_dir / "SingletonLock").exists()
    assert not (clone.user_data_dir / "Default" / "Cache").exists()
    first, second = launch(client, source), launch(client, clone)
    try:
        for context, path in ((first, "/from-source"), (second, "/from-clone")):
            page = context.new_page()
            page.goto(caching_site.url(path))
            assert page.evaluate(READ_BACK) == ["local-value", "idb-value"]
        assert source.is_in_use() and clone.is_in_use()
        assert source.lock_owner()["pid"] != clone.lock_owner()["pid"]
    finally:
        first.close()
        second.close()
    assert caching_site.sent_cookie("/from-source") == ["remember=token-1"]
    assert caching_site.sent_cookie("/from-clone") == ["remember=token-1"]
