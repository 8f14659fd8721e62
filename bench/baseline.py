"""The catalogue and the profile store in plain Python: the yardstick of the
benchmarks.

Written from the same rules as the compiled modules `core.portal_catalog`
and `core.login_vault`, the way a careful Python developer would write them
with pathlib and json: the same file formats, the same scans and profile
checks on every listing, the same logging, the same type checks. It is one
module because the benchmarks need it as one object; its catalogue and its
profile store reach each other through their singletons, as the compiled
modules do.

`BUILTIN_SITES` starts empty; the benchmark fills it with the compiled
catalogue's own table (or a stand-in of the same shape), so both sides list
the same entries.
"""

from __future__ import annotations

import json
import logging
import os
import shutil
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

logger = logging.getLogger("nolvexa.bench.baseline")

BUILTIN_SITES: Dict[str, Dict[str, Any]] = {}
SITE_CATEGORIES: Dict[str, Dict[str, str]] = {
    "email": {"name": "EmailService", "icon": "📧"},
    "social": {"name": "Social media", "icon": "💬"},
    "cloud": {"name": "Cloud service", "icon": "☁️"},
    "ai_chat": {"name": "AI Conversation", "icon": "🤖"},
    "dev": {"name": "DevelopmentTool", "icon": "🛠️"},
    "content": {"name": "ContentPlatform", "icon": "🎬"},
    "custom": {"name": "Custom", "icon": "⚙️"},
}

_registry: Optional["PortalCatalog"] = None
_profile_manager: Optional["LoginVaultManager"] = None
_PRESET_PROFILES_CACHE: Optional[Dict[str, Dict[str, str]]] = None


def _exact(param: str, value: object, expected: type, none_ok: bool = False) -> None:
    if type(value) is expected or (none_ok and value is None):
        return
    error = TypeError(f"Argument '{param}' has incorrect type (expected {expected.__name__}, "
                      f"got {type(value).__name__})")
    if isinstance(value, expected):
        error.add_note("subclasses of built-in types are rejected")
    raise error


def _dumps(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, indent=2)


def data_root() -> Path:
    """~/.nolvexa, or the directory that ~/.nolvexa/config.json names in data_dir."""
    home = Path.home()
    root = home / ".nolvexa"
    config_file = root / "config.json"
    if config_file.exists():
        try:
            data_dir = json.loads(config_file.read_text(encoding="utf-8")).get("data_dir", "")
            if data_dir:
                expanded = os.path.expanduser(data_dir)
                if not os.path.isabs(expanded):
                    expanded = str(home / expanded)
                root = Path(expanded)
        except Exception:
            pass
    return root


# ------------------------------------------------------------------ catalogue

class PortalCatalog:
    def __init__(self, base_dir: Optional[str] = None):
        _exact("base_dir", base_dir, str, none_ok=True)
        self.base_dir = Path(base_dir) if base_dir else data_root() / "sites"
        self.base_dir.mkdir(parents=True, exist_ok=True)
        self._cache: Dict[str, Dict[str, Any]] = {}
        self._dirty = True
        logger.debug(f"PortalCatalog initialized: {self.base_dir}")

    def _load_custom_sites(self) -> Dict[str, Dict[str, Any]]:
        sites: Dict[str, Dict[str, Any]] = {}
        if not self.base_dir.exists():
            return sites
        for f in sorted(self.base_dir.glob("*.json")):
            try:
                config = json.loads(f.read_text(encoding="utf-8"))
                sites[config.get("name", f.stem)] = config
            except Exception as e:
                logger.warning(f"Failed to load site config ({f.name}): {e}")
        return sites

    def _ensure_loaded(self) -> None:
        if not self._dirty:
            return
        self._cache = {}
        self._cache.update(BUILTIN_SITES)
        self._cache.update(self._load_custom_sites())
        self._dirty = False

    def list_sites(self, category: str = "", include_builtin: bool = True,
                   include_custom: bool = True) -> List[Dict[str, Any]]:
        _exact("category", category, str)
        self._ensure_loaded()
        custom_names = set(self._load_custom_sites())
        results = []
        for name, config in sorted(self._cache.items()):
            is_builtin = name in BUILTIN_SITES
            is_custom = name in custom_names
            if not include_builtin and is_builtin and not is_custom:
                continue
            if not include_custom and is_custom and not is_builtin:
                continue
            if category and config.get("category") != category:
                continue
            results.append({
                "name": name,
                "display_name": config.get("display_name", name),
                "category": config.get("category", "custom"),
                "login_url": config.get("login_url", ""),
                "home_url": config.get("home_url", ""),
                "is_builtin": is_builtin,
                "is_custom": is_custom,
                "has_profile": self._check_profile_exists(name),
            })
        return results

    def get_site(self, name: str) -> Optional[Dict[str, Any]]:
        _exact("name", name, str)
        self._ensure_loaded()
        config = self._cache.get(name)
        if not config:
            return None
        site = dict(config)
        site["name"] = name
        site["is_builtin"] = name in BUILTIN_SITES
        return site

    def get_categories(self) -> Dict[str, Dict[str, Any]]:
        self._ensure_loaded()
        counts = {info["name"]: {**info, "count": 0} for info in SITE_CATEGORIES.values()}
        for config in self._cache.values():
            label = SITE_CATEGORIES.get(config.get("category", "custom"), {}).get("name", "Custom")
            if label in counts:
                counts[label]["count"] += 1
        return counts

    def get_all_site_names(self) -> List[str]:
        self._ensure_loaded()
        return sorted(self._cache)

    def get_sites_by_category(self, category: str) -> List[Dict[str, Any]]:
        _exact("category", category, str)
        return self.list_sites(category=category)

    def add_site(self, config: Dict[str, Any]) -> Dict[str, Any]:
        _exact("config", config, dict)
        name = config.get("name", "").strip().lower().replace(" ", "_")
        if not name:
            raise ValueError("WebsiteNamecannotis empty")
        if not all(c.isalnum() or c in "_-" for c in name):
            raise ValueError(f"Website name can only include letters, numbers, underscores and hyphens: {name}")
        config["name"] = name
        for key, default in (("display_name", name), ("category", "custom"), ("login_url", ""),
                             ("detect_url", ""), ("home_url", "")):
            config.setdefault(key, default)
        config.setdefault("urls", {})
        config.setdefault("tips", [])
        config["created_at"] = time.time()
        (self.base_dir / f"{name}.json").write_text(_dumps(config), encoding="utf-8")
        self._dirty = True
        logger.info(f"Added custom site: {name}")
        return self.get_site(name) or config

    def update_site(self, name: str, updates: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        _exact("name", name, str)
        _exact("updates", updates, dict)
        self._ensure_loaded()
        if name not in self._cache:
            return None
        updates.pop("name", None)
        updates.pop("is_builtin", None)
        updates["updated_at"] = time.time()
        merged = {**self._cache[name], **updates}
        (self.base_dir / f"{name}.json").write_text(_dumps(merged), encoding="utf-8")
        self._dirty = True
        logger.info(f"upperdated site config: {name}")
        return self.get_site(name)

    def remove_site(self, name: str) -> bool:
        _exact("name", name, str)
        if name in BUILTIN_SITES:
            logger.warning(f"Cannot delete builtin site: {name} (use update_site to disable)")
            return False
        path = self.base_dir / f"{name}.json"
        if not path.exists():
            return False
        path.unlink()
        self._dirty = True
        logger.info(f"Deleted custom site: {name}")
        return True

    def init_profiles(self, names: Optional[List[str]] = None) -> List[str]:
        _exact("names", names, list, none_ok=True)
        manager = get_login_vault_manager()
        done = []
        for name in names or list(BUILTIN_SITES):
            site = self.get_site(name)
            if not site:
                continue
            try:
                profile = manager.get_profile(name)
                if profile.is_initialized():
                    continue
                profile.ensure_dirs()
                if site.get("display_name"):
                    profile.update_config(display_name=site["display_name"], login_url=site.get("login_url", ""),
                                          detect_url=site.get("detect_url", ""))
                done.append(name)
                logger.info(f"Initialized profile: {name}")
            except Exception as e:
                logger.error(f"Failed to initialize profile ({name}): {e}")
        return done

    def to_summary(self) -> Dict[str, Any]:
        self._ensure_loaded()
        custom_names = set(self._load_custom_sites())
        return {
            "total": len(self._cache),
            "builtin_count": sum(1 for k in self._cache if k in BUILTIN_SITES and k not in custom_names),
            "custom_count": sum(1 for k in self._cache if k in custom_names and k not in BUILTIN_SITES),
            "categories": self.get_categories(),
            "sites": self.list_sites(),
        }

    def _check_profile_exists(self, name: str) -> bool:
        _exact("name", name, str)
        try:
            return get_login_vault_manager().get_profile(name).is_initialized()
        except Exception:
            return False


def get_portal_catalog() -> PortalCatalog:
    global _registry
    if _registry is None:
        _registry = PortalCatalog()
    return _registry


# ------------------------------------------------------------------ presets

def get_preset_profiles() -> Dict[str, Dict[str, str]]:
    global _PRESET_PROFILES_CACHE
    if _PRESET_PROFILES_CACHE is not None:
        return _PRESET_PROFILES_CACHE
    try:
        catalog = get_portal_catalog()
        _PRESET_PROFILES_CACHE = table = {}
        for site in catalog.list_sites():
            table[site["name"]] = {
                "display_name": site["display_name"],
                "login_url": site.get("login_url", ""),
                "detect_url": site.get("detect_url", site.get("home_url", "")),
            }
        logger.debug(f"Loaded {len(table)} preset profiles from PortalCatalog")
        return table
    except Exception as e:
        logger.warning(f"Failed to load from PortalCatalog, using empty presets: {e}")
        _PRESET_PROFILES_CACHE = {}
        return _PRESET_PROFILES_CACHE


# ------------------------------------------------------------------ profiles

class LoginVault:
    def __init__(self, name: str, base_dir: Path, config: Optional[Dict] = None):
        _exact("name", name, str)
        _exact("config", config, dict, none_ok=True)
        if ".." in name or "/" in name or "\\" in name or not name:
            raise ValueError(f"Invalid profile name: {name}")
        self.name = name
        self.base_dir = base_dir
        self.profile_dir = (base_dir / name).resolve()
        if not str(self.profile_dir).startswith(str(base_dir.resolve())):
            raise ValueError(f"Profile name '{name}' causes path escape: {self.profile_dir}")
        self.user_data_dir = self.profile_dir / "user_data"
        self.cookies_file = self.profile_dir / "cookies.json"
        self.config_file = self.profile_dir / "config.json"
        preset = get_preset_profiles().get(name, {})
        source = config if config else preset
        self.display_name = source.get("display_name", name)
        self.login_url = source.get("login_url", "")
        self.detect_url = source.get("detect_url", "")
        self._custom_config: Dict[str, Any] = {}
        if self.config_file.exists():
            try:
                self._custom_config = json.loads(self.config_file.read_text(encoding="utf-8"))
                for key in ("display_name", "login_url", "detect_url"):
                    if key in self._custom_config:
                        setattr(self, key, self._custom_config[key])
            except Exception as e:
                logger.warning(f"Failed to load profile config ({name}): {e}")
        self._is_logged_in: Optional[bool] = None

    def ensure_dirs(self) -> None:
        self.profile_dir.mkdir(parents=True, exist_ok=True)

    def is_initialized(self) -> bool:
        if not self.profile_dir.is_dir():
            return False
        try:
            return any(True for _ in self.profile_dir.iterdir())
        except OSError:
            return False

    def get_size_mb(self) -> float:
        if not self.profile_dir.exists():
            return 0.0
        total = 0
        for p in self.profile_dir.rglob("*"):
            if p.is_file():
                try:
                    total += p.stat().st_size
                except OSError:
                    pass
        return total / (1024 * 1024)

    def update_config(self, **kwargs) -> None:
        self._custom_config.update(kwargs)
        self.ensure_dirs()
        try:
            self.config_file.write_text(_dumps(self._custom_config), encoding="utf-8")
            for key in ("display_name", "login_url", "detect_url"):
                if key in kwargs:
                    setattr(self, key, kwargs[key])
        except Exception as e:
            logger.error(f"Failed to update profile config ({self.name}): {e}")

    def delete_profile(self) -> bool:
        try:
            if self.profile_dir.exists():
                shutil.rmtree(self.profile_dir)
            logger.info(f"Deleted profile: {self.name}")
            return True
        except Exception as e:
            logger.error(f"Failed to delete profile ({self.name}): {e}")
            return False

    def to_dict(self) -> Dict[str, Any]:
        return {
            "name": self.name,
            "display_name": self.display_name,
            "login_url": self.login_url,
            "detect_url": self.detect_url,
            "initialized": self.is_initialized(),
            "size_mb": round(self.get_size_mb(), 2),
            "has_cookies": self.cookies_file.exists(),
        }

    def save_cookies(self, cookies: List[Dict[str, Any]]) -> None:
        _exact("cookies", cookies, list)
        self.ensure_dirs()
        try:
            data = {"saved_at": time.time(), "count": len(cookies), "cookies": cookies}
            self.cookies_file.write_text(_dumps(data), encoding="utf-8")
            self._is_logged_in = len(cookies) > 0
            logger.info(f"Saved {len(cookies)} cookies ({self.name})")
        except Exception as e:
            logger.error(f"Failed to save cookies ({self.name}): {e}")

    def load_cookies(self) -> List[Dict[str, Any]]:
        if not self.cookies_file.exists():
            return []
        try:
            cookies = json.loads(self.cookies_file.read_text(encoding="utf-8")).get("cookies", [])
            self._is_logged_in = len(cookies) > 0
            logger.info(f"Loaded {len(cookies)} cookies ({self.name})")
            if type(cookies) is not list:
                raise TypeError(f"Expected list, got {type(cookies).__name__}")
            return cookies
        except Exception as e:
            logger.error(f"Failed to load cookies ({self.name}): {e}")
            return []

    def clear_cookies(self) -> None:
        if self.cookies_file.exists():
            self.cookies_file.unlink()
        self._is_logged_in = False
        logger.info(f"Cleared cookies ({self.name})")


class LoginVaultManager:
    profile_class = LoginVault

    def __init__(self, base_dir: Optional[str] = None):
        _exact("base_dir", base_dir, str, none_ok=True)
        self.base_dir = Path(base_dir) if base_dir else data_root() / "login_vaults"
        self.base_dir.mkdir(parents=True, exist_ok=True)
        logger.debug(f"Profile manager initialized: {self.base_dir}")

    def get_profile(self, name: str) -> LoginVault:
        _exact("name", name, str)
        return self.profile_class(name, self.base_dir)

    def create_profile(self, name: str, display_name: str = "", login_url: str = "",
                       detect_url: str = "") -> LoginVault:
        for param, value in (("name", name), ("display_name", display_name), ("login_url", login_url),
                             ("detect_url", detect_url)):
            _exact(param, value, str)
        profile = self.profile_class(name, self.base_dir)
        profile.ensure_dirs()
        config = {k: v for k, v in (("display_name", display_name), ("login_url", login_url),
                                    ("detect_url", detect_url)) if v}
        if config:
            profile.update_config(**config)
        logger.info(f"Created profile: {name}")
        return profile

    def list_profiles(self) -> List[Dict[str, Any]]:
        profiles = []
        if not self.base_dir.exists():
            return profiles
        for entry in sorted(self.base_dir.iterdir()):
            if entry.is_dir() and not entry.name.startswith("."):
                profile = self.profile_class(entry.name, self.base_dir)
                if profile.is_initialized():
                    profiles.append(profile.to_dict())
        return profiles

    def delete_profile(self, name: str) -> bool:
        _exact("name", name, str)
        return self.get_profile(name).delete_profile()

    def get_preset_names(self) -> List[str]:
        return list(get_preset_profiles())

    def init_presets(self) -> List[str]:
        initialized = []
        for name in get_preset_profiles():
            profile = self.get_profile(name)
            if not profile.is_initialized():
                profile.ensure_dirs()
                initialized.append(name)
                logger.info(f"Initialized preset profile: {name}")
        return initialized

    def get_total_size_mb(self) -> float:
        total = 0.0
        if self.base_dir.exists():
            for p in self.base_dir.rglob("*"):
                if p.is_file():
                    try:
                        total += p.stat().st_size
                    except OSError:
                        pass
        return total / (1024 * 1024)


def get_login_vault_manager() -> LoginVaultManager:
    global _profile_manager
    if _profile_manager is None:
        _profile_manager = LoginVaultManager()
    return _profile_manager


def reset() -> None:
    """Forgets the singletons and the preset table, as a new process would."""
    global _registry, _profile_manager, _PRESET_PROFILES_CACHE
    _registry = _profile_manager = _PRESET_PROFILES_CACHE = None


# ------------------------------------------------------------------ reference

def scandir_bytes(folder: Path) -> int:
    """The size walk written for speed with os.scandir instead of pathlib:
    the same rule (regular files, links followed, linked folders not
    entered, unreadable folders and failing stats skipped). Not a baseline:
    shown beside it to say how far plain Python can be pushed."""
    total = 0
    stack = [os.fspath(folder)]
    while stack:
        try:
            entries = os.scandir(stack.pop())
        except OSError:
            continue
        with entries:
            for entry in entries:
                try:
                    if entry.is_dir(follow_symlinks=False):
                        stack.append(entry.path)
                    elif entry.is_file():
                        total += entry.stat().st_size
                except OSError:
                    pass
    return total


class ScandirLoginVault(LoginVault):
    def get_size_mb(self) -> float:
        if not self.profile_dir.exists():
            return 0.0
        return scandir_bytes(self.profile_dir) / (1024 * 1024)


class ScandirLoginVaultManager(LoginVaultManager):
    """The manager with the os.scandir size walk: the reference row."""
    profile_class = ScandirLoginVault
