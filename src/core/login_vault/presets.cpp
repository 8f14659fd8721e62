// The preset table: each catalogue site's display name and pages, loaded
// from the catalogue once per process, and the manager's two operations on it.
#include "login_vault/vault.hpp"

namespace vault {
namespace {

using py::ref;

constinit py::name n_get_portal_catalog{"get_portal_catalog"}, n_list_sites{"list_sites"}, n_home_url{"home_url"},
    n_keys{"keys"};

// The listing records carry home_url but no detect_url, so a preset's
// detection page is normally the site's home page.
ref preset_from_listing(py::handle site) {
    ref preset = py::new_dict();
    py::dict_set(preset, n_display_name, py::getitem(site, n_display_name));
    py::dict_set(preset, n_login_url, py::get(site, n_login_url, py::str("")));
    ref home_url = py::get(site, n_home_url, py::str(""));
    py::dict_set(preset, n_detect_url, py::get(site, n_detect_url, home_url));
    return preset;
}

// An interruption (KeyboardInterrupt, SystemExit) is not a failed load: it
// must not leave the table cached while loading, empty or part filled, for
// the rest of the process, where every profile would silently lose its
// presets.
void forget_interrupted_load(py::handle table) noexcept {
    if (!table) return;
    // The interruption stays the exception in flight, whatever happens here.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* globals = py::module_globals().get();
    PyObject* cached = nullptr;
    if (PyDict_GetItemRef(globals, n_PRESET_PROFILES_CACHE.get(), &cached) > 0 && cached == table.get()) {
        if (PyDict_SetItem(globals, n_PRESET_PROFILES_CACHE.get(), Py_None) < 0) PyErr_Clear();
    }
    Py_XDECREF(cached);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

ref get_preset_profiles(const py::args&) {
    // Loaded before (possibly by the call that is loading right now).
    ref cached = py::global(n_PRESET_PROFILES_CACHE);
    if (!cached.is_none()) return cached;

    ref table;
    bool loaded = py::run_or_log(py::warning, "Failed to load from PortalCatalog, using empty presets", [&] {
        try {
            // The catalogue is imported only now, never at import time.
            ref get_portal_catalog = py::import_from("core.portal_catalog", n_get_portal_catalog);
            ref catalog = py::call(get_portal_catalog);
            // Cached before listing: the listing constructs profiles, and the
            // requests they make must find this (empty) table instead of loading.
            table = py::new_dict();
            py::set_global(n_PRESET_PROFILES_CACHE, table);
            ref sites = py::call_method(catalog, n_list_sites);
            py::for_each(sites, [&](py::handle site) {
                ref preset = preset_from_listing(site);
                py::dict_set(table, py::getitem(site, n_name), preset);
            });
            py::log(py::debug,
                    py::format("Loaded %zd preset profiles from PortalCatalog", PyDict_GET_SIZE(table.get())));
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) forget_interrupted_load(table);
            throw;
        }
    });
    if (loaded) return table;

    // A partly filled table is discarded; the empty one stays cached.
    ref empty = py::new_dict();
    py::set_global(n_PRESET_PROFILES_CACHE, empty);
    return empty;
}

const py::declare get_preset_profiles_declaration{{
    .name = "get_preset_profiles",
    .returns = "Dict[str, Dict[str, str]]",
    .doc = "Get preset profile configuration (lazy-loaded from PortalCatalog)。\n"
           "\n"
           "Return {name: {display_name, login_url, detect_url}} format，\n"
           "maintain full compatibility with old PRESET_PROFILES。",
    .body = get_preset_profiles,
}};

ref get_preset_names(const py::args&) {
    ref presets = py::call(py::global(n_get_preset_profiles));
    return py::to_list(py::call_method(presets, n_keys));
}

const py::declare get_preset_names_declaration{{
    .owner = "LoginVaultManager",
    .name = "get_preset_names",
    .params = {py::self_param},
    .returns = "List[str]",
    .doc = "Get all preset profile names (dynamically from PortalCatalog)",
    .body = get_preset_names,
}};

ref init_presets(const py::args& a) {
    py::handle self = a.self();
    ref presets = py::call(py::global(n_get_preset_profiles));
    ref initialized = py::new_list();
    // Only the directory is created: the preset keeps supplying the
    // profile's defaults, so nothing of it is written into config.json.
    py::for_each(presets, [&](py::handle name) {
        ref profile = py::call_method(self, n_get_profile, name);
        if (py::truthy(py::call_method(profile, n_is_initialized))) return;
        py::call_method(profile, n_ensure_dirs);
        py::list_append(initialized, name);
        py::log(py::info, py::format("Initialized preset profile: %S", name.get()));
    });
    return initialized;
}

const py::declare init_presets_declaration{{
    .owner = "LoginVaultManager",
    .name = "init_presets",
    .params = {py::self_param},
    .returns = "List[str]",
    .doc = "Initialize all preset profiles (only create directory structure, no auto-login)。\n"
           "Preset list dynamically fetched from PortalCatalog。\n"
           "\n"
           "Returns:\n"
           "    List of initialized profile names",
    .body = init_presets,
}};

}  // namespace
}  // namespace vault
