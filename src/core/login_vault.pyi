"""Type information for the compiled module core.login_vault."""

import os
from pathlib import Path
from typing import Any, Protocol, TypedDict, type_check_only

# The record types below exist for type checkers only: at run time every
# record is a plain dict.

@type_check_only
class PresetProfile(TypedDict):
    """One value of the preset table: a site's defaults taken from the catalogue."""

    display_name: str
    login_url: str
    detect_url: str

@type_check_only
class ProfileInfo(TypedDict):
    """The result of LoginVault.to_dict(), one element of list_profiles()."""

    name: str
    display_name: str
    login_url: str
    detect_url: str
    initialized: bool
    size_mb: float
    has_cookies: bool

@type_check_only
class LockOwner(TypedDict):
    """The result of LoginVault.lock_owner(): who holds the browser's lock."""

    host: str
    pid: int
    this_host: bool
    alive: bool | None

@type_check_only
class _Logger(Protocol):
    """What both modules need of the host's logger: four one-argument methods."""

    def debug(self, msg: str, /) -> object: ...
    def info(self, msg: str, /) -> object: ...
    def warning(self, msg: str, /) -> object: ...
    def error(self, msg: str, /) -> object: ...

logger: _Logger
_PRESET_PROFILES_CACHE: dict[str, PresetProfile] | None

def get_preset_profiles() -> dict[str, PresetProfile]: ...

# Bound at import to an empty dict that nothing ever fills; the preset table
# is only available through get_preset_profiles().
PRESET_PROFILES: dict[str, PresetProfile]

class LoginVault:
    name: str
    base_dir: Path
    profile_dir: Path
    user_data_dir: Path
    cookies_file: Path
    config_file: Path
    display_name: str
    login_url: str
    detect_url: str
    _custom_config: dict[str, Any]
    _is_logged_in: bool | None
    def __init__(self, name: str, base_dir: Path, config: dict[str, Any] | None = None) -> None: ...
    def ensure_dirs(self) -> None: ...
    def is_initialized(self) -> bool: ...
    def get_size_mb(self) -> float: ...
    def update_config(self, **kwargs: Any) -> None: ...
    def delete_profile(self) -> bool: ...
    def to_dict(self) -> ProfileInfo: ...
    # Cookie records are stored and returned as the browser gave them.
    def save_cookies(self, cookies: list[dict[str, Any]]) -> None: ...
    def load_cookies(self) -> list[dict[str, Any]]: ...
    def clear_cookies(self) -> None: ...
    # The browser's lock on user_data_dir.
    def lock_owner(self) -> LockOwner | None: ...
    def is_in_use(self) -> bool: ...
    def clear_stale_lock(self, other_hosts: bool = False) -> bool: ...
    # Upkeep: the browser's caches go (megabytes freed; 0.0 while in use).
    def clear_cache(self) -> float: ...

class LoginVaultManager:
    base_dir: Path
    def __init__(self, base_dir: str | None = None) -> None: ...
    def get_profile(self, name: str) -> LoginVault: ...
    def create_profile(
        self, name: str, display_name: str = "", login_url: str = "", detect_url: str = ""
    ) -> LoginVault: ...
    def list_profiles(self) -> list[ProfileInfo]: ...
    def delete_profile(self, name: str) -> bool: ...
    def get_preset_names(self) -> list[str]: ...
    def init_presets(self) -> list[str]: ...
    def get_total_size_mb(self) -> float: ...
    # Upkeep; None where a browser uses the profile or the system failed.
    def clear_caches(self) -> float: ...
    def clone_profile(self, source: str, target: str) -> LoginVault | None: ...
    def export_profile(self, name: str, path: str | os.PathLike[str]) -> Path | None: ...
    def import_profile(
        self,
        path: str | os.PathLike[str],
        name: str | None = None,
        replace: bool = False,
        max_bytes: int = 4294967296,
    ) -> LoginVault | None: ...

_profile_manager: LoginVaultManager | None

def get_login_vault_manager() -> LoginVaultManager: ...
