"""Type information for the compiled module core.portal_catalog."""

from pathlib import Path
from typing import Any, Protocol, TypedDict, type_check_only

# The record types below exist for type checkers only: at run time every
# record is a plain dict.

@type_check_only
class CategoryInfo(TypedDict):
    """One entry of SITE_CATEGORIES."""

    name: str
    icon: str

@type_check_only
class CategoryCount(TypedDict):
    """One value of get_categories(): a copy of a CategoryInfo plus its count."""

    name: str
    icon: str
    count: int

@type_check_only
class SiteListing(TypedDict):
    """One element of list_sites()."""

    name: str
    display_name: str
    category: str
    login_url: str
    home_url: str
    is_builtin: bool
    is_custom: bool
    has_profile: bool

@type_check_only
class CatalogSummary(TypedDict):
    """The result of to_summary()."""

    total: int
    builtin_count: int
    custom_count: int
    categories: dict[str, CategoryCount]
    sites: list[SiteListing]

@type_check_only
class _Logger(Protocol):
    """What both modules need of the host's logger: four one-argument methods."""

    def debug(self, msg: str, /) -> object: ...
    def info(self, msg: str, /) -> object: ...
    def warning(self, msg: str, /) -> object: ...
    def error(self, msg: str, /) -> object: ...

logger: _Logger
# A site configuration holds the seven keys of a built-in entry (display_name,
# category, login_url, detect_url, home_url, urls, tips); custom-site files add
# name, created_at, updated_at and any key the user chose, so it stays a dict.
BUILTIN_SITES: dict[str, dict[str, Any]]
SITE_CATEGORIES: dict[str, CategoryInfo]

class PortalCatalog:
    base_dir: Path
    _cache: dict[str, dict[str, Any]]
    _dirty: bool
    def __init__(self, base_dir: str | None = None) -> None: ...
    def _load_custom_sites(self) -> dict[str, dict[str, Any]]: ...
    def _ensure_loaded(self) -> None: ...
    def list_sites(
        self, category: str = "", include_builtin: bool = True, include_custom: bool = True
    ) -> list[SiteListing]: ...
    def get_site(self, name: str) -> dict[str, Any] | None: ...
    def get_categories(self) -> dict[str, CategoryCount]: ...
    def get_all_site_names(self) -> list[str]: ...
    def get_sites_by_category(self, category: str) -> list[SiteListing]: ...
    def add_site(self, config: dict[str, Any]) -> dict[str, Any]: ...
    def update_site(self, name: str, updates: dict[str, Any]) -> dict[str, Any] | None: ...
    def remove_site(self, name: str) -> bool: ...
    def init_profiles(self, names: list[str] | None = None) -> list[str]: ...
    def to_summary(self) -> CatalogSummary: ...
    def _check_profile_exists(self, name: str) -> bool: ...

_registry: PortalCatalog | None

def get_portal_catalog() -> PortalCatalog: ...
