// Placeholder definitions so the frame builds while the catalogue bodies are
// being written; each moves to its own file (tables, queries, editing,
// summary) and this file goes away.
#include "portal_catalog/catalog.hpp"

namespace catalog {
namespace {
py::ref pending(const py::args&) { py::raise(PyExc_NotImplementedError, "not built yet"); }
constexpr py::param self_only[] = {py::self_param};
}  // namespace


#define PENDING(spec, pyname, qual) \
    extern const py::function_spec spec{.name = pyname, .qualname = qual, .params = self_only, .body = pending};
PENDING(add_site_spec, "add_site", "PortalCatalog.add_site")
PENDING(update_site_spec, "update_site", "PortalCatalog.update_site")
PENDING(remove_site_spec, "remove_site", "PortalCatalog.remove_site")
PENDING(init_profiles_spec, "init_profiles", "PortalCatalog.init_profiles")
PENDING(to_summary_spec, "to_summary", "PortalCatalog.to_summary")
}  // namespace catalog
