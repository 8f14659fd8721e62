// The read side of PortalCatalog: construction, loading of the merged view,
// the queries, the profile check and the singleton accessor.
#include "native/fs/data_root.hpp"
#include "native/fs/files.hpp"
#include "portal_catalog/catalog.hpp"
#include "portal_catalog/names.hpp"

namespace catalog {
namespace n = names;

using py::accept;
using py::default_value;

static constinit py::name n_sites{"sites"}, n_stem{"stem"}, n_items{"items"}, n_values{"values"}, n_count{"count"};

static py::ref init(const py::args& a) {
    py::handle self = a.self(), base_dir = a[1];
    // A directory the caller names is used as it stands; otherwise the
    // custom-site directory sits in the data root.
    py::ref dir = !base_dir.is_none() && py::truthy(base_dir) ? py::call(py::global(n::Path), base_dir)
                                                               : py::truediv(py::resolve_data_root(), n_sites);
    py::setattr(self, n::base_dir, dir);
    fs::mkdir(dir, /*parents=*/true, /*exist_ok=*/true);
    py::setattr(self, n::cache, py::new_dict());
    py::setattr(self, n::dirty, py::boolean(true));
    py::log(py::debug, py::format("PortalCatalog initialized: %S", dir.get()));
    return py::none();
}

const py::declare init_declaration{{
    .owner = "PortalCatalog",
    .name = "__init__",
    .params = {py::self_param, {"base_dir", "Optional[str]", accept::str_or_none, default_value::none}},
    .doc = "Args:\n"
           "    base_dir: CustomWebsiteConfigurationDirectory，Default ~/.nolvexa/sites/",
    .body = init,
}};

static py::ref load_custom_sites(const py::args& a) {
    // No directory, no custom sites.
    py::ref result = py::new_dict();
    py::ref dir = py::getattr(a.self(), n::base_dir);
    if (!fs::exists(dir)) return result;
    // Sorted, so that of two files naming the same site the later one wins.
    py::ref files = fs::glob_json(dir);
    py::for_each(files, [&](py::handle file) {
        // A file that is not a JSON object fails at `.get`, like any other
        // unreadable file, and the others still load.
        auto file_name = [&] { return py::getattr(file, n::name); };
        py::run_or_log(py::warning, "Failed to load site config", file_name, [&] {
            py::ref text = fs::read_text(file);
            py::ref data = py::call_method(py::global(n::json), n::loads, text);
            py::ref get = py::getattr(data, n::get);
            py::ref key = py::call(get, n::name, py::getattr(file, n_stem));
            py::dict_set(result, key, data);
        });
    });
    return result;
}

const py::declare load_custom_sites_declaration{{
    .owner = "PortalCatalog",
    .name = "_load_custom_sites",
    .params = {py::self_param},
    .returns = "Dict[str, Dict[str, Any]]",
    .doc = "from ~/.nolvexa/sites/*.json Load custom website configurations",
    .body = load_custom_sites,
}};

static py::ref ensure_loaded(const py::args& a) {
    py::handle self = a.self();
    if (!py::truthy(py::getattr(self, n::dirty))) return py::none();
    // A custom file replaces the built-in entry of its key wholesale; the
    // entries themselves are shared, never copied.
    py::ref cache = py::new_dict();
    py::setattr(self, n::cache, cache);
    py::call_method(cache, n::update, py::global(n::BUILTIN_SITES));
    py::call_method(cache, n::update, py::call_method(self, n::load_custom_sites));
    py::setattr(self, n::dirty, py::boolean(false));
    return py::none();
}

const py::declare ensure_loaded_declaration{{
    .owner = "PortalCatalog",
    .name = "_ensure_loaded",
    .params = {py::self_param},
    .returns = "None",
    .doc = "Ensure cache is up-to-date",
    .body = ensure_loaded,
}};

py::ref custom_site_names(py::handle self) {
    py::ref found = py::call_method(self, n::load_custom_sites);
    return py::ref::steal(PySet_New(py::call_method(found, n::keys).get()));
}

// `a != b`, without the identity shortcut of PyObject_RichCompareBool.
static bool differs(py::handle a, py::handle b) {
    return py::truthy(py::ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_NE)));
}

static py::ref list_sites(const py::args& a) {
    py::handle self = a.self(), category = a[1], include_builtin = a[2], include_custom = a[3];
    // The custom names come from the disk as it is now, not from the view.
    py::call_method(self, n::ensure_loaded);
    py::ref custom_names = custom_site_names(self);
    py::ref results = py::new_list();
    py::ref items = py::to_list(py::call_method(py::getattr(self, n::cache), n_items));
    py::sort(items);
    py::for_each(items, [&](py::handle item) {
        auto [key, entry] = py::unpack<2>(item);
        bool is_builtin = py::contains(py::global(n::BUILTIN_SITES), key);
        bool is_custom = py::contains(custom_names, key);
        // An overridden built-in site is both, and never skipped.
        if (!py::truthy(include_builtin) && is_builtin && !is_custom) return;
        if (!py::truthy(include_custom) && is_custom && !is_builtin) return;
        // The stored category, without a default.
        if (py::truthy(category) && differs(py::call_method(entry, n::get, n::category), category)) return;
        py::ref listing = py::new_dict();
        py::dict_set(listing, n::name, key);
        py::dict_set(listing, n::display_name, py::call_method(entry, n::get, n::display_name, key));
        py::dict_set(listing, n::category, py::call_method(entry, n::get, n::category, n::custom));
        py::dict_set(listing, n::login_url, py::call_method(entry, n::get, n::login_url, n::empty));
        py::dict_set(listing, n::home_url, py::call_method(entry, n::get, n::home_url, n::empty));
        py::dict_set(listing, n::is_builtin, py::boolean(is_builtin));
        py::dict_set(listing, n::is_custom, py::boolean(is_custom));
        py::dict_set(listing, n::has_profile, py::call_method(self, n::check_profile_exists, key));
        py::list_append(results, listing);
    });
    return results;
}

const py::declare list_sites_declaration{{
    .owner = "PortalCatalog",
    .name = "list_sites",
    .params = {
        py::self_param,
        {"category", "str", accept::str, default_value::empty_str},
        {"include_builtin", "bool", accept::any, default_value::true_},
        {"include_custom", "bool", accept::any, default_value::true_},
    },
    .returns = "List[Dict[str, Any]]",
    .doc = "ListAll websites。\n"
           "\n"
           "Args:\n"
           "    category: Filter by category（Empty=All）\n"
           "    include_builtin: Whether to include built-in websites\n"
           "    include_custom: YesNoincludingCustomWebsite\n"
           "\n"
           "Returns:\n"
           "    WebsiteInfoList",
    .body = list_sites,
}};

static py::ref get_site(const py::args& a) {
    py::handle self = a.self(), name = a[1];
    py::call_method(self, n::ensure_loaded);
    py::ref entry = py::call_method(py::getattr(self, n::cache), n::get, name);
    if (!py::truthy(entry)) return py::none();
    // A shallow copy: the caller may rebind its keys, but `urls` and `tips`
    // stay the cached objects.
    py::ref view = py::to_dict(entry);
    py::setitem(view, n::name, name);
    py::setitem(view, n::is_builtin, py::boolean(py::contains(py::global(n::BUILTIN_SITES), name)));
    return view;
}

const py::declare get_site_declaration{{
    .owner = "PortalCatalog",
    .name = "get_site",
    .params = {py::self_param, {"name", "str", accept::str}},
    .returns = "Optional[Dict[str, Any]]",
    .doc = "FetchWebsiteConfiguration。\n"
           "\n"
           "Args:\n"
           "    name: WebsiteName\n"
           "\n"
           "Returns:\n"
           "    WebsiteConfigurationDictionary（returns None if not found）",
    .body = get_site,
}};

static py::ref get_categories(const py::args& a) {
    py::handle self = a.self();
    py::call_method(self, n::ensure_loaded);
    py::ref counts = py::new_dict();
    // Every category, in table order, even when no site is in it.
    py::for_each(py::call_method(py::global(n::SITE_CATEGORIES), n_values), [&](py::handle info) {
        py::ref counted = py::to_dict(info);
        py::setitem(counted, n_count, py::from_ssize(0));
        py::setitem(counts, py::getitem(info, n::name), counted);
    });
    // A category the table does not know is counted under "Custom".
    py::ref one = py::from_ssize(1);
    py::for_each(py::call_method(py::getattr(self, n::cache), n_values), [&](py::handle entry) {
        py::ref category = py::call_method(entry, n::get, n::category, n::custom);
        py::ref info = py::call_method(py::global(n::SITE_CATEGORIES), n::get, category, py::new_dict());
        py::ref display_name = py::call_method(info, n::get, n::name, n::Custom);
        py::ref counted = py::dict_get(counts, display_name);
        if (!counted) return;
        py::ref count = py::ref::steal(PyNumber_InPlaceAdd(py::getitem(counted, n_count).get(), one.get()));
        py::setitem(counted, n_count, count);
    });
    return counts;
}

const py::declare get_categories_declaration{{
    .owner = "PortalCatalog",
    .name = "get_categories",
    .params = {py::self_param},
    .returns = "Dict[str, Dict[str, Any]]",
    .doc = "Get all categories and their website counts。\n"
           "\n"
           "Returns:\n"
           "    {category_name: {name, icon, count}}",
    .body = get_categories,
}};

static py::ref get_all_site_names(const py::args& a) {
    py::handle self = a.self();
    py::call_method(self, n::ensure_loaded);
    py::ref names = py::to_list(py::call_method(py::getattr(self, n::cache), n::keys));
    py::sort(names);
    return names;
}

const py::declare get_all_site_names_declaration{{
    .owner = "PortalCatalog",
    .name = "get_all_site_names",
    .params = {py::self_param},
    .returns = "List[str]",
    .doc = "FetchAll websitesNameList",
    .body = get_all_site_names,
}};

static py::ref get_sites_by_category(const py::args& a) {
    py::ref keywords = py::kwnames({&n::category});
    return py::call_method_kw(a.self(), n::list_sites, keywords, a[1]);
}

const py::declare get_sites_by_category_declaration{{
    .owner = "PortalCatalog",
    .name = "get_sites_by_category",
    .params = {py::self_param, {"category", "str", accept::str}},
    .returns = "List[Dict[str, Any]]",
    .doc = "Get all websites under specified category",
    .body = get_sites_by_category,
}};

py::ref login_vault_manager() {
    return py::call(py::import_from(n::login_vault_module, n::get_login_vault_manager));
}

static py::ref check_profile_exists(const py::args& a) {
    // Any failure of the profile module, its absence included, means "no
    // profile"; the catalogue works without it.
    py::ref initialized;
    py::ref failure = py::catch_exception([&] {
        py::ref profile = py::call_method(login_vault_manager(), n::get_profile, a[1]);
        initialized = py::call_method(profile, n::is_initialized);
    });
    return failure ? py::boolean(false) : std::move(initialized);
}

const py::declare check_profile_exists_declaration{{
    .owner = "PortalCatalog",
    .name = "_check_profile_exists",
    .params = {py::self_param, {"name", "str", accept::str}},
    .returns = "bool",
    .doc = "Check if website has a created profile",
    .body = check_profile_exists,
}};

static py::ref get_portal_catalog(const py::args&) {
    if (py::global(n::registry).is_none()) py::set_global(n::registry, py::call(py::global(n::PortalCatalog)));
    return py::global(n::registry);
}

const py::declare get_portal_catalog_declaration{{
    .name = "get_portal_catalog",
    .returns = "PortalCatalog",
    .doc = "Get global PortalCatalog singleton",
    .body = get_portal_catalog,
}};

}  // namespace catalog
