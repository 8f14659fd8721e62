// Module frame of core.portal_catalog: what importing it binds, in order.
#include "portal_catalog/catalog.hpp"

#include "native/fs/files.hpp"
#include "native/json/file_text.hpp"
#include "native/py/host.hpp"
#include "native/fs/names.hpp"

namespace catalog {
namespace {

constexpr const char* module_doc =
    "Catalogue of the web sites the assistant can log into.\n"
    "\n"
    "One source of truth for every login-able site: the built-in table\n"
    "BUILTIN_SITES, distributed with the code, merged with the user's own\n"
    "site files under ~/.nolvexa/sites/*.json (a file replaces the built-in\n"
    "entry of the same key). The profile module, the assistant's skill\n"
    "descriptions, its command-line tools and its administration interface\n"
    "all read sites from here.\n"
    "\n"
    "Categories:\n"
    "    email    - EmailService (Gmail, QQ Mail, 139 Mail)\n"
    "    social   - Social media (x.com, Weibo, WeChat)\n"
    "    cloud    - Cloud service (Baidu Netdisk)\n"
    "    ai_chat  - AI Conversation (Gemini, DeepSeek, Kimi, Doubao)\n"
    "    dev      - DevelopmentTool (GitHub, Google account)\n"
    "    content  - ContentPlatform (Douyin, Bilibili)\n"
    "    custom   - Custom (sites the user adds)\n"
    "\n"
    "Usage:\n"
    "    from core.portal_catalog import get_portal_catalog\n"
    "\n"
    "    catalog = get_portal_catalog()\n"
    "    for site in catalog.list_sites(category=\"email\"):\n"
    "        print(site[\"name\"], site[\"login_url\"])\n"
    "    gmail = catalog.get_site(\"gmail\")\n";

constexpr const char* catalog_doc =
    "Unified website registry。\n"
    "\n"
    "Load order:\n"
    "1. BUILTIN_SITES (built-in, distributed with code)\n"
    "2. ~/.nolvexa/sites/*.json（User custom, can override built-in configuration）\n"
    "\n"
    "Usage:\n"
    "    catalog = PortalCatalog()\n"
    "    sites = catalog.list_sites()\n"
    "    gmail = catalog.get_site(\"gmail\")\n"
    "    catalog.add_site({\"name\": \"my_site\", \"display_name\": \"My Website\", \"category\": \"custom\"})\n"
    "    catalog.remove_site(\"my_site\")";

// The order of the class body, which mixes the files' concerns.
constexpr const char* catalog_methods[] = {
    "__init__",
    "_load_custom_sites",
    "_ensure_loaded",
    "list_sites",
    "get_site",
    "get_categories",
    "get_all_site_names",
    "get_sites_by_category",
    "add_site",
    "update_site",
    "remove_site",
    "init_profiles",
    "to_summary",
    "_check_profile_exists",
};
// The list holds names only; a body is declared elsewhere, as editing.cpp does for "add_site" with
// owner "PortalCatalog". A new method needs both its declaration and a place in this list.
constexpr py::class_definition portal_catalog{"PortalCatalog", catalog_doc, catalog_methods};

// The texts must agree with those in names.hpp, since the bodies look the globals up by them:
// "_registry" is bound here and read there as n::registry.
constinit py::name n_json{"json"}, n_os{"os"}, n_time{"time"}, n_Path{"Path"}, n_Any{"Any"}, n_Dict{"Dict"},
    n_List{"List"}, n_Optional{"Optional"},
    n_BUILTIN_SITES{"BUILTIN_SITES"}, n_SITE_CATEGORIES{"SITE_CATEGORIES"}, n_PortalCatalog{"PortalCatalog"},
    n_registry{"_registry"}, n_get_portal_catalog{"get_portal_catalog"};

// Fills the module's globals. Bodies fetch json, time, Path and the tables through py::global when
// they run, so rebinding one of these later changes what the next call uses.
void bind_names(py::handle) {
    py::set_global(n_json, py::import_module("json"));
    py::set_global(n_os, py::import_module("os"));
    py::set_global(n_time, py::import_module("time"));
    py::set_global(n_Path, py::import_from("pathlib", n_Path));
    // One name serves as both the attribute read from typing and the global it is bound to.
    for (const py::name* typing_name : {&n_Any, &n_Dict, &n_List, &n_Optional}) {
        py::set_global(*typing_name, py::import_from("typing", *typing_name));
    }
    py::bind_host_logger("nolvexa.core.portal_catalog");
    // _ensure_loaded puts these same entry dicts into a catalogue's cache without copying, so
    // changing one in place shows in each catalogue that holds it.
    py::set_global(n_BUILTIN_SITES, build_builtin_sites());
    py::set_global(n_SITE_CATEGORIES, build_site_categories());
    py::ref cls = py::make_class(portal_catalog);
    // Must follow make_class, because recording copies the class's dict as it stands. An attribute
    // set on the class afterwards makes the guard fail, and list_sites then calls
    // _check_profile_exists as an ordinary method.
    remember_catalog_class(cls);
    py::set_global(n_PortalCatalog, cls);
    // None means no catalogue exists yet. The first get_portal_catalog() call builds one and
    // stores it here, so importing the module does not run the constructor, which creates the
    // sites directory.
    py::set_global(n_registry, py::none());
    py::set_global(n_get_portal_catalog, py::make_module_function(n_get_portal_catalog));
}

// What the module's own bodies hold from its execution.
constexpr py::layer own_objects{[] {}, forget_catalog_class};

// The first function of own_objects is empty because the class it concerns exists only once
// bind_names has run. The second clears the recorded pointers, after which the guard answers false
// and listings take the ordinary method call.
const py::layer* const layers[] = {&fs::layer, &fs::names_layer, &json::layer, &own_objects};
constexpr py::module_frame frame{"portal_catalog", module_doc, bind_names, layers};

}  // namespace
}  // namespace catalog

// The import system finds this function by name: PyInit_ plus the last part of
// core.portal_catalog. Renaming the module means changing both.
PyMODINIT_FUNC PyInit_portal_catalog() { return py::init_module(catalog::frame); }
