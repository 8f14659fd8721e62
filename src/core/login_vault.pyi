"""Type information for the compiled module core.login_vault."""

import os
from pathlib import Path
import http.cookiejar
from typing import Any, Literal, NotRequired, Protocol, TypedDict, overload, type_check_only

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

# The cookie shapes of the tools (export_cookies, import_cookies).
_SameSite = Literal["Strict", "Lax", "None"]
_ExportFormat = Literal["playwright", "storage_state", "selenium", "cdp", "netscape"]
_ImportFormat = Literal["playwright", "storage_state", "selenium", "cdp", "netscape", "extension"]

@type_check_only
class PlaywrightCookie(TypedDict):
    """A cookie for BrowserContext.add_cookies, and the shape import_cookies saves.

    domain: a leading dot for a domain cookie, none for a host-only one;
    expires: Unix seconds, -1 for a session cookie."""

    name: str
    value: str
    domain: str
    path: str
    expires: float
    httpOnly: bool
    secure: bool
    sameSite: _SameSite
    partitionKey: NotRequired[str]

@type_check_only
class StorageState(TypedDict):
    """export_cookies("storage_state"), for Browser.new_context(storage_state=...)."""

    cookies: list[PlaywrightCookie]
    origins: list[dict[str, Any]]

@type_check_only
class SeleniumCookie(TypedDict):
    """A cookie for WebDriver's add_cookie: no expiry for a session cookie."""

    name: str
    value: str
    domain: str
    path: str
    expiry: NotRequired[int]
    httpOnly: bool
    secure: bool
    sameSite: _SameSite

@type_check_only
class CdpCookieParam(TypedDict):
    """A Network.CookieParam for Network.setCookies: no expires for a session cookie."""

    name: str
    value: str
    domain: str
    path: str
    expires: NotRequired[float]
    httpOnly: bool
    secure: bool
    sameSite: _SameSite
    priority: NotRequired[str]
    sameParty: NotRequired[bool]
    sourceScheme: NotRequired[str]
    sourcePort: NotRequired[int]

@type_check_only
class ExtensionCookie(TypedDict):
    """One record of a browser extension's JSON export (import only)."""

    name: str
    value: str
    domain: str
    hostOnly: bool
    path: str
    expirationDate: NotRequired[float]
    session: bool
    httpOnly: bool
    secure: bool
    sameSite: Literal["no_restriction", "lax", "strict", "unspecified"]

@type_check_only
class LockOwner(TypedDict):
    """The result of LoginVault.lock_owner(): who holds the browser's lock."""

    host: str
    pid: int
    this_host: bool
    alive: bool | None

@type_check_only
class SessionSource(TypedDict):
    """What session_status() found in one source: cookies.json or the browser's store."""

    state: Literal["read", "absent", "unreadable"]
    path: str | None
    records: int
    reason: str | None

@type_check_only
class SessionSources(TypedDict):
    saved: SessionSource
    browser: SessionSource

@type_check_only
class LoginCheck(TypedDict):
    """login_check.json, as record_login_check() writes it."""

    at: float
    logged_in: bool
    url: str

@type_check_only
class SessionStatus(TypedDict):
    """The result of LoginVault.session_status()."""

    state: Literal["none", "signed_out", "expired", "session_only", "expiring", "current"]
    site_cookies: int
    persistent: int
    session: int
    expired: int
    other_cookies: int
    unrecognised: int
    expires_at: float | None
    soonest_expiry: float | None
    hosts: list[str]
    sources: SessionSources
    last_check: LoginCheck | None

@type_check_only
class SessionReportEntry(SessionStatus):
    """One element of LoginVaultManager.session_report(): the profile's name, then its status."""

    name: str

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
    # Whether the login can still work, from the disk alone.
    def session_status(self, now: float | None = None, within: float = 86400.0) -> SessionStatus: ...
    def record_login_check(self, logged_in: bool, url: str = "") -> None: ...
    # The saved cookies in each tool's own shape.
    @overload
    def export_cookies(
        self, format: Literal["playwright"] = "playwright", include_expired: bool = False
    ) -> list[PlaywrightCookie]: ...
    @overload
    def export_cookies(self, format: Literal["storage_state"], include_expired: bool = False) -> StorageState: ...
    @overload
    def export_cookies(self, format: Literal["selenium"], include_expired: bool = False) -> list[SeleniumCookie]: ...
    @overload
    def export_cookies(self, format: Literal["cdp"], include_expired: bool = False) -> list[CdpCookieParam]: ...
    @overload
    def export_cookies(self, format: Literal["netscape"], include_expired: bool = False) -> str: ...
    def import_cookies(
        self,
        data: list[PlaywrightCookie] | list[SeleniumCookie] | list[CdpCookieParam] | list[ExtensionCookie]
        | list[dict[str, Any]] | StorageState | str,
        format: _ImportFormat | None = None,
    ) -> int: ...
    def cookie_jar(self) -> http.cookiejar.CookieJar: ...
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
    def session_report(self, now: float | None = None, within: float = 86400.0) -> list[SessionReportEntry]: ...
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
