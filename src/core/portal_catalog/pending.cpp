// Placeholder definitions so the frame builds while the catalogue bodies are
// being written; each moves to its own file (tables, queries, editing,
// summary) and this file goes away.
#include "portal_catalog/catalog.hpp"

namespace catalog {
namespace {
py::ref pending(const py::args&) { py::raise(PyExc_NotImplementedError, "not built yet"); }
constexpr py::param self_only[] = {py::self_param};
}  // namespace

py::ref build_builtin_sites() { return py::new_dict(); }
py::ref build_site_categories() { return py::new_dict(); }

#define PENDING(spec, pyname, qual) \
    extern const py::function_spec spec{.name = pyname, .qualname = qual, .params = self_only, .body = pending};
PENDING(init_spec, "__init__", "PortalCatalog.__init__")
PENDING(load_custom_sites_spec, "_load_custom_sites", "PortalCatalog._load_custom_sites")
PENDING(ensure_loaded_spec, "_ensure_loaded", "PortalCatalog._ensure_loaded")
PENDING(list_sites_spec, "list_sites", "PortalCatalog.list_sites")
PENDING(get_site_spec, "get_site", "PortalCatalog.get_site")
PENDING(get_categories_spec, "get_categories", "PortalCatalog.get_categories")
PENDING(get_all_site_names_spec, "get_all_site_names", "PortalCatalog.get_all_site_names")
PENDING(get_sites_by_category_spec, "get_sites_by_category", "PortalCatalog.get_sites_by_category")
PENDING(check_profile_exists_spec, "_check_profile_exists", "PortalCatalog._check_profile_exists")
PENDING(add_site_spec, "add_site", "PortalCatalog.add_site")
PENDING(update_site_spec, "update_site", "PortalCatalog.update_site")
PENDING(remove_site_spec, "remove_site", "PortalCatalog.remove_site")
PENDING(init_profiles_spec, "init_profiles", "PortalCatalog.init_profiles")
PENDING(to_summary_spec, "to_summary", "PortalCatalog.to_summary")
extern const py::function_spec get_portal_catalog_spec{
    .name = "get_portal_catalog", .qualname = "get_portal_catalog", .params = {}, .body = pending};
}  // namespace catalog
