"""Deterministic fixtures for the benchmarks.

Everything here depends only on its arguments (sizes and seeds), so two runs
build byte-for-byte the same trees and records:

- a browser profile directory shaped like a Chromium user-data directory
  (Default/Cache/Cache_Data, Code Cache/js, IndexedDB, Local Storage/leveldb,
  Service Worker caches, a few multi-MB databases, empty and nested folders);
- custom-site files as the catalogue writes them;
- cookie records as a browser driver hands them over, with non-ASCII values.

Profile files are created at their final size with ftruncate, so they are
sparse: a size walk sees the same st_size as with real content, while 20
profiles cost no real disk space.
"""

from __future__ import annotations

import json
import os
import random
from pathlib import Path

MIB = 1024 * 1024

# Stand-in for the built-in site table, used only when the compiled
# catalogue does not provide its own: the same 20 keys and categories, the
# same seven keys per entry, placeholder hosts.
_BUILTIN_SHAPE = [
    ("gmail", "email", 5, 4), ("qq_mail", "email", 4, 3), ("mail139", "email", 3, 2),
    ("social_domain", "social", 6, 3), ("weibo", "social", 5, 2), ("wechat_web", "social", 1, 3),
    ("wechat_mp", "social", 3, 2), ("baidu_netdisk", "cloud", 5, 3), ("gemini", "ai_chat", 2, 3),
    ("deepseek", "ai_chat", 2, 2), ("ai_domain", "ai_chat", 1, 1), ("zhipu", "ai_chat", 2, 2),
    ("doubao", "ai_chat", 1, 2), ("kimi", "ai_chat", 2, 3), ("tencent_yuanbao", "ai_chat", 1, 2),
    ("qianwen", "ai_chat", 2, 2), ("github", "dev", 5, 2), ("douyin", "content", 3, 2),
    ("bilibili", "content", 4, 2), ("google", "dev", 3, 2),
]


def builtin_sites_standin() -> dict:
    table = {}
    for key, category, n_urls, n_tips in _BUILTIN_SHAPE:
        host = f"https://{key.replace('_', '-')}.example"
        table[key] = {
            "display_name": key.replace("_", " ").title(),
            "category": category,
            "login_url": f"{host}/login",
            "detect_url": f"{host}/home",
            "home_url": f"{host}/home",
            "urls": {f"page{i}": f"{host}/p/{i}?q={{query}}" for i in range(n_urls)},
            "tips": [f"Tip {i} for {key}，with a full-width comma" for i in range(n_tips)],
        }
    return table


BUILTIN_KEYS = [key for key, *_ in _BUILTIN_SHAPE]


def dumps(value) -> str:
    """The text every file of the system holds."""
    return json.dumps(value, ensure_ascii=False, indent=2)


# ---------------------------------------------------------------- profiles

def _sized(path: Path, size: int) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        if size:
            os.ftruncate(fd, size)
    finally:
        os.close(fd)


def _cache_size(rng: random.Random) -> int:
    # HTTP cache entries: mostly a few KB, a long tail up to a few hundred KB.
    return min(int(rng.lognormvariate(8.6, 1.3)), 900_000)


def _leveldb(files: list, folder: str, rng: random.Random, tables: int) -> None:
    files += [(f"{folder}/CURRENT", 16), (f"{folder}/LOCK", 0), (f"{folder}/LOG", rng.randint(200, 4000)),
              (f"{folder}/LOG.old", rng.randint(200, 4000)), (f"{folder}/MANIFEST-000001", rng.randint(50, 900)),
              (f"{folder}/000003.log", rng.randint(1000, 400_000))]
    files += [(f"{folder}/{5 + 2 * i:06d}.ldb", rng.randint(2_000, 2_000_000)) for i in range(tables)]


def profile_plan(n_files: int, seed: str) -> tuple[list[tuple[str, int]], list[str]]:
    """The files (relative path, size) and extra empty folders of one
    profile directory holding exactly `n_files` files (at least 130)."""
    rng = random.Random(f"profile:{seed}")
    files: list[tuple[str, int]] = [("config.json", 0), ("cookies.json", 0)]  # sizes fixed by write_profile
    empty_dirs = ["user_data/Crashpad/pending", "user_data/Crashpad/completed", "user_data/Crashpad/attachments",
                  "user_data/Default/Extension State", "user_data/Default/shared_proto_db/metadata",
                  "user_data/Default/blob_storage/5c7a3f1e-0d2b-4e59-9b1a-3f6c2d8e4a71"]
    u, d = "user_data", "user_data/Default"
    files += [(f"{u}/Local State", 14_230), (f"{u}/Last Version", 13), (f"{u}/First Run", 0),
              (f"{u}/Variations", 2_048), (f"{u}/Crashpad/settings.dat", 40)]
    # The few large files: the history and site-data databases and one
    # large cache entry.
    files += [(f"{d}/History", 4_521_984), (f"{d}/Web Data", 2_179_072), (f"{d}/Favicons", 1_654_784),
              (f"{d}/Network Action Predictor", 626_688), (f"{d}/Cookies", 307_200),
              (f"{d}/Visited Links", 131_072)]
    files += [(f"{d}/{n}", rng.randint(0, 60_000)) for n in (
        "Preferences", "Secure Preferences", "Login Data", "Login Data-journal", "Top Sites", "Top Sites-journal",
        "Shortcuts", "Shortcuts-journal", "TransportSecurity", "Trust Tokens", "History-journal",
        "Cookies-journal", "Web Data-journal", "Favicons-journal", "Current Session", "Current Tabs",
        "Last Session", "Last Tabs", "Network Persistent State", "Reporting and NEL", "DIPS", "databases/Databases.db")]
    _leveldb(files, f"{d}/Local Storage/leveldb", rng, 3)
    _leveldb(files, f"{d}/Session Storage", rng, 1)
    for cache in (f"{d}/GPUCache", f"{u}/ShaderCache/GPUCache", f"{u}/GrShaderCache/GPUCache"):
        files += [(f"{cache}/index", 262_512)] + [(f"{cache}/data_{i}", 8_192 * (i + 1)) for i in range(4)]

    room = n_files - len(files)
    if room < 60:
        raise ValueError(f"a profile needs at least {n_files - room + 60} files")
    shares = {"idb": 0.08, "sw": 0.10, "script": 0.03, "fs": 0.02, "wasm": 0.02, "js": 0.25}
    counts = {k: max(int(room * v), 2) for k, v in shares.items()}  # js and wasm hold two index files
    counts["http"] = room - sum(counts.values())

    cache_data = f"{d}/Cache/Cache_Data"
    http = [(f"{cache_data}/index", 24)] + [(f"{cache_data}/data_{i}", 8_192 * 4 ** min(i, 2)) for i in range(4)]
    http += [(f"{cache_data}/f_{i:06x}", _cache_size(rng)) for i in range(1, counts["http"] - len(http) + 1)]
    http[-1] = (http[-1][0], 9_437_184)  # one media entry of 9 MiB
    files += http

    js = [(f"{d}/Code Cache/js/index", 24), (f"{d}/Code Cache/js/index-dir/the-real-index", 1_536)]
    js += [(f"{d}/Code Cache/js/{rng.getrandbits(64):016x}_0", rng.randint(1_500, 220_000))
           for _ in range(counts["js"] - len(js))]
    files += js
    wasm = [(f"{d}/Code Cache/wasm/index", 24), (f"{d}/Code Cache/wasm/index-dir/the-real-index", 96)]
    wasm += [(f"{d}/Code Cache/wasm/{rng.getrandbits(64):016x}_0", rng.randint(10_000, 600_000))
             for _ in range(counts["wasm"] - len(wasm))]
    files += wasm

    # IndexedDB: one LevelDB folder per origin, and a nested blob store.
    left, origin = counts["idb"], 0
    while left > 0:
        folder = f"{d}/IndexedDB/https_app{origin}.example_0.indexeddb.leveldb"
        batch: list = []
        _leveldb(batch, folder, rng, rng.randint(0, 3))
        blobs = min(left - len(batch), rng.randint(0, 8)) if left > len(batch) else 0
        batch += [(f"{d}/IndexedDB/https_app{origin}.example_0.indexeddb.blob/1/{i // 4:02x}/{i + 1:x}",
                   rng.randint(100, 80_000)) for i in range(blobs)]
        files += batch[:left]
        left -= len(batch[:left])
        origin += 1

    # Service Worker cache storage: <origin hash>/<cache id>/ nested two deep.
    sw = []
    origin_hash = cache_id = ""
    for i in range(counts["sw"]):
        if i % 40 == 0:
            origin_hash = f"{rng.getrandbits(160):040x}"
        if i % 10 == 0:
            cache_id = f"{rng.getrandbits(32):08x}-7b1c-4c1e-9f5a-{rng.getrandbits(48):012x}"
        sw.append((f"{d}/Service Worker/CacheStorage/{origin_hash}/{cache_id}/{rng.getrandbits(64):016x}_0",
                   _cache_size(rng)))
    files += sw
    files += [(f"{d}/Service Worker/ScriptCache/{rng.getrandbits(64):016x}_0", rng.randint(1_000, 90_000))
              for _ in range(counts["script"])]
    files += [(f"{d}/File System/000/t/{i // 16:02d}/{i:08d}", rng.randint(10, 30_000))
              for i in range(counts["fs"])]
    assert len(files) == n_files, (len(files), n_files)
    return files, empty_dirs


def profile_config(name: str) -> dict:
    return {"display_name": f"Profile {name}", "login_url": f"https://{name}.example/login",
            "detect_url": f"https://{name}.example/home"}


def write_profile(root: Path, name: str, n_files: int) -> Path:
    """Writes one initialised profile directory `root/name`; returns it."""
    profile = root / name
    files, empty_dirs = profile_plan(n_files, name)
    folders = {str(Path(rel).parent) for rel, _ in files} | set(empty_dirs)
    for folder in sorted(folders):
        (profile / folder).mkdir(parents=True, exist_ok=True)
    cookies = dumps({"saved_at": 1_766_000_000.25, "count": 40, "cookies": cookie_records(40, seed=name)})
    for rel, size in files:
        if rel == "config.json":
            (profile / rel).write_text(dumps(profile_config(name)), encoding="utf-8")
        elif rel == "cookies.json":
            (profile / rel).write_text(cookies, encoding="utf-8")
        else:
            _sized(profile / rel, size)
    return profile


def write_profiles(root: Path, names: list[str], n_files: int) -> list[Path]:
    root.mkdir(parents=True, exist_ok=True)
    return [write_profile(root, name, n_files) for name in names]


# The few profiles of an everyday data root, one of each kind a listing
# meets: what each holds decides which files a profile check reads.
FEW_PROFILES = {
    "gmail": "config.json, cookies.json, browser data",
    "github": "config.json only",
    "weibo": "browser data only",
    "kimi": "empty directory",
    "bilibili": "cookies.json only",
}


def write_few_profiles(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    for name in FEW_PROFILES:
        (root / name).mkdir(exist_ok=True)
    cookies = dumps({"saved_at": 1_766_000_000.25, "count": 3, "cookies": cookie_records(3, seed="few")})
    for name in ("gmail", "github"):
        (root / name / "config.json").write_text(dumps(profile_config(name)), encoding="utf-8")
    for name in ("gmail", "bilibili"):
        (root / name / "cookies.json").write_text(cookies, encoding="utf-8")
    for name in ("gmail", "weibo"):
        (root / name / "user_data" / "Default").mkdir(parents=True, exist_ok=True)
        _sized(root / name / "user_data" / "Default" / "Preferences", 4_096)


# ---------------------------------------------------------------- sites

_WORDS = ["shop", "forum", "wiki", "bank", "news", "video", "music", "travel", "docs", "photos", "market",
          "school", "health", "games", "maps", "crm", "ticket", "chat", "drive", "blog"]
_DISPLAY = ["{w} portal {i}", "{w}商城 {i}", "Café {w} {i}", "{w} Übersicht {i}", "{w} 🛒 {i}", "Tienda {w} {i}"]
_CATEGORIES = ["custom", "custom", "custom", "social", "content", "dev", "ai_chat", "email", "cloud", "shopping"]


def site_name(i: int) -> str:
    return f"{_WORDS[i % len(_WORDS)]}_{i:04d}"


def site_config(i: int) -> dict:
    """One custom-site file's content, as add_site leaves it."""
    rng = random.Random(f"site:{i}")
    name, word = site_name(i), _WORDS[i % len(_WORDS)]
    host = f"https://{word}{i}.example.org"
    config = {
        "name": name,
        "display_name": rng.choice(_DISPLAY).format(w=word.title(), i=i),
        "category": rng.choice(_CATEGORIES),
        "login_url": f"{host}/account/login?next=%2Fhome",
        "detect_url": f"{host}/home",
        "home_url": f"{host}/home",
        "urls": {k: f"{host}/{k}?q={{query}}" for k in rng.sample(["search", "orders", "inbox", "profile",
                                                                     "settings", "cart", "history"], rng.randint(2, 6))},
        "tips": [rng.choice(["Login needs an SMS code the first time",
                             "页面加载较慢，等待后再截图",
                             "Session expires after 7 days; log in again",
                             "Two-factor prompt appears on new devices"]) for _ in range(rng.randint(0, 4))],
        "created_at": 1_760_000_000.0 + i * 37.125,
    }
    if i % 3 == 0:
        config["updated_at"] = 1_765_000_000.0 + i * 11.5
    return config


def override_config(key: str, i: int) -> dict:
    """A custom file that replaces a built-in entry, as update_site writes it."""
    host = f"https://{key.replace('_', '-')}.example"
    return {"display_name": f"{key} (mine)", "category": "custom", "login_url": f"{host}/login",
            "detect_url": f"{host}/home", "home_url": f"{host}/home", "urls": {"home": f"{host}/home"},
            "tips": ["Overridden locally"], "updated_at": 1_765_500_000.0 + i}


def write_sites(folder: Path, n_files: int, overrides: int = 5) -> list[str]:
    """Writes `n_files` custom-site files into `folder`: `overrides` of them
    replace built-in sites, the rest are new sites. Returns their site keys."""
    folder.mkdir(parents=True, exist_ok=True)
    keys = []
    overrides = min(overrides, n_files // 20)
    for j in range(overrides):
        key = BUILTIN_KEYS[(j * 7) % len(BUILTIN_KEYS)]
        (folder / f"{key}.json").write_text(dumps(override_config(key, j)), encoding="utf-8")
        keys.append(key)
    for i in range(n_files - overrides):
        config = site_config(i)
        (folder / f"{config['name']}.json").write_text(dumps(config), encoding="utf-8")
        keys.append(config["name"])
    return keys


# ---------------------------------------------------------------- cookies

_COOKIE_DOMAINS = [".example.com", "mail.example.net", ".shop.example.cn", "www.example.de", ".video.example.jp",
                   "accounts.example.org"]
_COOKIE_NAMES = ["SID", "HSID", "SSID", "APISID", "SAPISID", "__Secure-1PSID", "NID", "_ga", "_gid", "csrftoken",
                 "sessionid", "lang", "theme", "consent", "cart", "uid", "tz", "prefs"]
_NON_ASCII = ["用户偏好=简体中文", "Zürich|Genève", "café-crème", "Привет", "🍪✓", "東京都渋谷区", "naïve résumé",
              "한국어", "ÆØÅ", "ﬁ ligature"]
_TOKEN = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def cookie_records(n: int, seed: object = 7) -> list[dict]:
    """`n` cookie records as a browser driver returns them; about one in
    eight values holds non-ASCII text."""
    rng = random.Random(f"cookies:{seed}")
    records = []
    for i in range(n):
        if i % 8 == 3:
            value = rng.choice(_NON_ASCII) + "".join(rng.choice(_TOKEN) for _ in range(rng.randint(0, 24)))
        else:
            value = "".join(rng.choice(_TOKEN) for _ in range(rng.choice([8, 16, 32, 64, 120, 200, 300])))
        records.append({
            "name": f"{rng.choice(_COOKIE_NAMES)}{'' if i < len(_COOKIE_NAMES) else f'_{i}'}",
            "value": value,
            "domain": rng.choice(_COOKIE_DOMAINS),
            "path": rng.choice(["/", "/", "/", "/mail", "/api/v2"]),
            "expires": -1 if i % 10 == 0 else 1_790_000_000 + rng.random() * 40_000_000,
            "httpOnly": rng.random() < 0.4,
            "secure": rng.random() < 0.8,
            "sameSite": rng.choice(["Lax", "None", "Strict"]),
        })
    return records
