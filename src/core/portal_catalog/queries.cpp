// The read side of PortalCatalog: construction, loading of the merged view,
// the queries, the profile check and the singleton accessor.
#include "login_vault/probe.hpp"
#include "native/fs/data_root.hpp"
#include "native/fs/files.hpp"
#include "native/py/originals.hpp"
#include "native/py/steps.hpp"
#include "portal_catalog/catalog.hpp"
#include "portal_catalog/names.hpp"

namespace catalog {
namespace n = names;

using py::accept;
using py::default_value;

static constinit py::name n_stem{"stem"}, n_items{"items"}, n_values{"values"}, n_count{"count"};

static py::ref init(const py::args& a) {
    py::handle self = a.self(), base_dir = a[1];
    // A directory the caller names is used as it stands; otherwise the
    // custom-site directory sits in the data root.
    py::ref dir = !base_dir.is_none() && py::truthy(base_dir) ? py::call(py::global(n::Path), base_dir)
                                                               : py::data_root_child("sites");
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
    // A file that is not a JSON object fails at `.get`, like any other
    // unreadable file, and the others still load.
    auto load = [&](auto&& read_text, auto&& stem, auto&& file_name) {
        py::run_or_log(py::warning, "Failed to load site config", file_name, [&] {
            py::ref text = read_text();
            py::ref data = py::call_method(py::global(n::json), n::loads, text);
            // `data.get` is looked up before the file's stem is asked for.
            py::ref key;
            if (PyDict_CheckExact(data.get())) {
                key = py::get(data, n::name, stem());
            } else {
                py::ref get = py::getattr(data, n::get);
                key = py::call(get, n::name, stem());
            }
            py::dict_set(result, key, data);
        });
    };
    // Sorted, so that of two files naming the same site the later one wins.
    if (auto files = fs::json_files::of(dir)) {
        for (std::size_t i = 0; i < files->size(); ++i) {
            load([&] { return files->read_text(i); }, [&] { return files->stem(i); }, [&] { return files->name(i); });
        }
        return result;
    }
    py::for_each(fs::glob_json(dir), [&](py::handle file) {
        load([&] { return fs::read_text(file); }, [&] { return py::getattr(file, n_stem); },
             [&] { return py::getattr(file, n::name); });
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

namespace {

// The class as the module made it, so with its own _check_profile_exists.
py::made_class catalog_class;

// The profile checks of one listing, or of one _check_profile_exists call:
// the profile module's own check where it offers one, all of them sharing
// one session of it, else the Python steps.
class profile_checks {
public:
    profile_checks() = default;
    profile_checks(const profile_checks&) = delete;
    profile_checks& operator=(const profile_checks&) = delete;
    ~profile_checks() { close(); }

    // What _check_profile_exists(name) returns. Any failure of the profile
    // module, its absence included, means "no profile"; the catalogue works
    // without it.
    py::ref check(py::handle name) {
        py::ref initialized;
        py::ref failure = py::catch_exception([&] {
            py::ref get_manager = py::import_from(n::login_vault_module, n::get_login_vault_manager);
            if (const auto* offered = static_cast<const vault::probe::table*>(py::offered(vault::probe::key))) {
                initialized = py::ref::steal(offered->initialized(session_for(offered), get_manager.get(), name.get()));
                return;
            }
            py::ref profile = py::call_method(py::call(get_manager), n::get_profile, name);
            initialized = py::call_method(profile, n::is_initialized);
        });
        return failure ? py::boolean(false) : std::move(initialized);
    }

private:
    vault::probe::session* session_for(const vault::probe::table* offered) {
        if (offered != table_) {
            close();
            session_ = offered->open();
            if (session_ == nullptr) py::throw_error();
            table_ = offered;
        }
        return session_;
    }
    void close() noexcept {
        if (session_ != nullptr) table_->close(session_);
        session_ = nullptr;
        table_ = nullptr;
    }

    const vault::probe::table* table_ = nullptr;
    vault::probe::session* session_ = nullptr;
};

// `self._check_profile_exists(key)`, run here while that is the class's own
// method, so that the checks of one listing share their session.
py::ref has_profile(py::handle self, py::handle key, profile_checks& checks) {
    if (PyUnicode_CheckExact(key.get()) && catalog_class.binds_own(self, n::check_profile_exists)) {
        py::call_depth call;  // the call it stands for
        return checks.check(key);
    }
    return py::call_method(self, n::check_profile_exists, key);
}

}  // namespace

void remember_catalog_class(py::handle cls) { catalog_class.record(cls); }
void forget_catalog_class() { catalog_class.forget(); }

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
    profile_checks checks;
    py::ref items = py::to_list(py::call_method(py::getattr(self, n::cache), n_items));
    py::sort(items);
    py::for_each(items, [&](py::handle item) {
        auto [key, entry] = py::unpack_pair(item);
        bool is_builtin = py::contains(py::global(n::BUILTIN_SITES), key);
        bool is_custom = py::contains(custom_names, key);
        // An overridden built-in site is both, and never skipped.
        if (!py::truthy(include_builtin) && is_builtin && !is_custom) return;
        if (!py::truthy(include_custom) && is_custom && !is_builtin) return;
        // The stored category, without a default.
        if (py::truthy(category) && differs(py::get(entry, n::category), category)) return;
        py::ref listing = py::new_dict();
        py::dict_set(listing, n::name, key);
        py::dict_set(listing, n::display_name, py::get(entry, n::display_name, key));
        py::dict_set(listing, n::category, py::get(entry, n::category, n::custom));
        py::dict_set(listing, n::login_url, py::get(entry, n::login_url, n::empty));
        py::dict_set(listing, n::home_url, py::get(entry, n::home_url, n::empty));
        py::dict_set(listing, n::is_builtin, py::boolean(is_builtin));
        py::dict_set(listing, n::is_custom, py::boolean(is_custom));
        py::dict_set(listing, n::has_profile, has_profile(self, key, checks));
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
    py::ref entry = py::get(py::getattr(self, n::cache), name);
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
        py::ref category = py::get(entry, n::category, n::custom);
        py::ref info = py::get(py::global(n::SITE_CATEGORIES), category, py::new_dict());
        py::ref display_name = py::get(info, n::name, n::Custom);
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

static py::ref check_profile_exists(const py::args& a) { return profile_checks().check(a[1]); }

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
