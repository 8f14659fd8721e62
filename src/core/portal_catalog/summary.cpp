// The catalogue as a whole: its summary, and the bulk set-up of browser
// profiles through the profile module.
#include "portal_catalog/catalog.hpp"
#include "portal_catalog/names.hpp"

namespace catalog {
namespace n = names;
using py::accept;

// Two methods of the Python class PortalCatalog are defined here, each as a function body paired
// with a declaration that gives its owner, parameters and doc. One loads the catalogue and returns
// counts and listings in a new dict; the other walks a list of site names, looks each up through
// get_site and prepares a browser profile for it. Both take the built-in table from the module
// global BUILTIN_SITES and reach the instance's other methods by name.
static constinit py::name n_total{"total"}, n_builtin_count{"builtin_count"}, n_custom_count{"custom_count"},
    n_categories{"categories"}, n_sites{"sites"};

// The two counts need not add up to total. With gmail and kimi built in, custom names kimi and
// foo, and all three keys in the cache, total is 3, builtin_count is 1 (gmail) and custom_count is
// 1 (foo).
static py::ref to_summary(const py::args& a) {
    py::handle self = a.self();
    // The custom names come from the disk, independently of the view.
    py::call_method(self, n::ensure_loaded);
    py::ref custom_names = custom_site_names(self);
    auto cache_keys = [&] { return py::call_method(py::getattr(self, n::cache), n::keys); };
    auto is_builtin = [](py::handle key) { return py::contains(py::global(n::BUILTIN_SITES), key); };
    // An overridden built-in site is counted in neither.
    Py_ssize_t builtin_count = 0, custom_count = 0;
    py::for_each(cache_keys(), [&](py::handle key) {
        if (is_builtin(key) && !py::contains(custom_names, key)) builtin_count++;
    });
    py::for_each(cache_keys(), [&](py::handle key) {
        if (py::contains(custom_names, key) && !is_builtin(key)) custom_count++;
    });

    py::ref summary = py::new_dict();
    py::ref cache = py::getattr(self, n::cache);
    // PyObject_Size reports failure as -1 with an exception set, so the size is checked before it
    // becomes a Python int.
    py::dict_set(summary, n_total, py::from_ssize(py::check_size(PyObject_Size(cache.get()))));
    py::dict_set(summary, n_builtin_count, py::from_ssize(builtin_count));
    py::dict_set(summary, n_custom_count, py::from_ssize(custom_count));
    py::dict_set(summary, n_categories, py::call_method(self, n::get_categories));
    py::dict_set(summary, n_sites, py::call_method(self, n::list_sites));
    return summary;
}

const py::declare to_summary_declaration{{
    .owner = "PortalCatalog",
    .name = "to_summary",
    .params = {py::self_param},
    .returns = "Dict[str, Any]",
    .doc = "FetchRegistrySummaryInfo。\n"
           "\n"
           "Returns:\n"
           "    {total, builtin_count, custom_count, categories, sites}",
    .body = to_summary,
}};

// The result holds just the names set up by this call: an unknown site, a profile that was already
// initialized and a site that failed are all left out.
static py::ref init_profiles(const py::args& a) {
    py::handle self = a.self(), names = a[1];
    // Without a profile manager nothing can be set up: that is the caller's error.
    py::ref manager = login_vault_manager();
    py::ref initialized = py::new_list();
    // None and an empty list are both falsy, so either one selects the whole built-in table.
    // Custom sites are set up only when they are named.
    py::ref todo = py::truthy(names) ? py::ref::borrow(names)
                                     : py::to_list(py::call_method(py::global(n::BUILTIN_SITES), n::keys));
    py::for_each(todo, [&](py::handle name) {
        // A failure here ends the call; what was set up stays.
        py::ref site = py::call_method(self, n::get_site, name);
        // Leaves the lambda, not the method: an unknown name is skipped without a log line and the
        // walk goes on.
        if (!py::truthy(site)) return;
        // One site's failure does not stop the others.
        py::run_or_log(py::error, "Failed to initialize profile", [&] { return name; }, [&] {
            py::ref profile = py::call_method(manager, n::get_profile, name);
            // An existing profile keeps its configuration, since this return comes before
            // update_config.
            if (py::truthy(py::call_method(profile, n::is_initialized))) return;
            py::call_method(profile, n::ensure_dirs);
            py::ref display_name = py::call_method(site, n::get, n::display_name);
            // Without a display name the directories are still made and the name is still
            // reported; only the configuration step is skipped.
            if (py::truthy(display_name)) {
                // Keyword names and the values passed below are matched by position, so both must
                // keep the same order.
                py::ref keywords = py::kwnames({&n::display_name, &n::login_url, &n::detect_url});
                py::call_method_kw(profile, n::update_config, keywords, display_name,
                                   py::call_method(site, n::get, n::login_url, n::empty),
                                   py::call_method(site, n::get, n::detect_url, n::empty));
            }
            // Placed after the last step that can fail, so a name whose update_config raised is
            // not reported, even though its directories may already exist.
            py::list_append(initialized, name);
            py::log(py::info, py::format("Initialized profile: %S", name.get()));
        });
    });
    return initialized;
}

const py::declare init_profiles_declaration{{
    .owner = "PortalCatalog",
    .name = "init_profiles",
    .params = {py::self_param, {"names", "Optional[List[str]]", accept::list_or_none, py::default_value::none}},
    .returns = "List[str]",
    .doc = "Batch initialize website browser profiles (only create directory structure)。\n"
           "\n"
           "Args:\n"
           "    names: Website name list (empty=all built-in websites)\n"
           "\n"
           "Returns:\n"
           "    alreadyInitializationWebsiteNameList",
    .body = init_profiles,
}};

}  // namespace catalog
