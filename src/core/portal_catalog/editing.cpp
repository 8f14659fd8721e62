// The write side of PortalCatalog: adding, changing and removing custom-site
// files. Each change marks the view stale only once the disk has changed.
#include "native/fs/files.hpp"
#include "native/fs/names.hpp"
#include "native/json/file_text.hpp"
#include "portal_catalog/catalog.hpp"
#include "portal_catalog/names.hpp"

#include <string>

namespace catalog {
namespace n = names;
using py::accept;

static constinit py::name n_strip{"strip"}, n_lower{"lower"}, n_replace{"replace"}, n_isalnum{"isalnum"},
    n_space{" "}, n_underscore{"_"}, n_name_punctuation{"_-"};


static py::ref now() { return py::call_method(py::global(n::time), n::time); }

// The text is complete before the file is touched, so a value the encoder
// refuses leaves the previous file as it was.
static void write_site_file(py::handle path, py::handle config) {
    std::string text = json::dumps_for_file(py::global(n::json), config, fs::text_mode_line_break());
    fs::write_text(path, text);
}

// self.get_site(name), which may only be a plain dict or None here.
static py::ref fetch_site(py::handle self, py::handle name) {
    py::ref site = py::call_method(self, n::get_site, name);
    if (!site.is_none()) py::expect_exact(site, &PyDict_Type);
    return site;
}

// Every character passes str.isalnum or is "_" or "-". A text is checked
// code point by code point with the test str.isalnum itself applies; any
// other object answers through its own methods, as Python code would.
static bool is_valid_site_name(py::handle name) {
    if (PyUnicode_CheckExact(name.get())) {
        const int kind = PyUnicode_KIND(name.get());
        const void* data = PyUnicode_DATA(name.get());
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(name.get()); i < n; i++) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (!Py_UNICODE_ISALNUM(c) && c != '_' && c != '-') return false;
        }
        return true;
    }
    py::ref iterator = py::ref::steal(PyObject_GetIter(name.get()));
    while (py::ref c = py::ref::steal_or_null(PyIter_Next(iterator.get()))) {
        if (!py::truthy(py::call_method(c, n_isalnum)) && !py::contains(n_name_punctuation, c)) return false;
    }
    if (PyErr_Occurred()) py::throw_error();
    return true;
}

// A file name holding a path separator or NUL, or one that is "", "." or
// "..", names no file directly inside base_dir: joined into a path it would
// point elsewhere. Nor does a name the system reads as something else (on
// Windows "con.json" is a device, "a:b.json" a stream).
static bool is_plain_file_name(py::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    for (Py_UCS4 c : {U'/', U'\\', U'\0'}) {
        Py_ssize_t at = PyUnicode_FindChar(text.get(), c, 0, length, 1);
        if (at == -2) py::throw_error();
        if (at >= 0) return false;
    }
    for (const char* dots : {"", ".", ".."}) {
        if (PyUnicode_CompareWithASCIIString(text.get(), dots) == 0) return false;
    }
    return !fs::is_misread_file_name(text);
}

static void set_default(py::handle dict, py::handle key, py::handle value) {
    py::check(PyDict_SetDefaultRef(dict.get(), key.get(), value.get(), nullptr));
}

// `name`.json, for a name that is text, is such a file name.
static bool is_site_file_stem(py::handle name) { return is_plain_file_name(py::format("%U.json", name.get())); }

[[noreturn]] static void refuse_site_name(py::handle name) {
    py::raise(PyExc_ValueError, py::format("Invalid site name: %S", name.get()));
}

// base_dir / (name + ".json"): the one file of a site, for all three
// methods. The name of add_site may be any object its caller's methods
// gave, so the file name is made with the interpreter's `+`, and it must
// then be text that is a plain file name; a str subclass is joined as the
// text it holds, so that none of its methods can place the file elsewhere.
static py::ref site_file(py::handle self, py::handle name) {
    static constinit py::name n_json_suffix{".json"};
    py::ref base_dir = py::getattr(self, n::base_dir);
    py::ref file_name = py::add(name, n_json_suffix);
    if (!PyUnicode_Check(file_name.get())) {
        py::truediv(base_dir, file_name);  // what the interpreter makes of it, usually a TypeError
        refuse_site_name(name);
    }
    py::ref text = py::ref::steal(PyUnicode_FromObject(file_name.get()));
    if (!is_plain_file_name(text)) refuse_site_name(name);
    return py::truediv(base_dir, text);
}

static py::ref add_site(const py::args& a) {
    py::handle self = a.self(), config = a[1];
    py::ref given = py::dict_get(config, n::name);
    py::ref name = py::call_method(given ? py::handle(given) : py::handle(n::empty), n_strip);
    name = py::call_method(name, n_lower);
    name = py::call_method(name, n_replace, n_space, n_underscore);
    if (!py::truthy(name)) py::raise(PyExc_ValueError, "WebsiteNamecannotis empty");
    if (!is_valid_site_name(name)) {
        constexpr const char* message = "Website name can only include letters, numbers, underscores and hyphens: %S";
        py::raise(PyExc_ValueError, py::format(message, name.get()));
    }
    // A text is refused here, before `config` changes; any other object
    // once its file name is made from it, where Python makes that name.
    if (PyUnicode_CheckExact(name.get()) && !is_site_file_stem(name)) refuse_site_name(name);

    py::dict_set(config, n::name, name);
    // Only missing keys; present ones keep their value and place.
    set_default(config, n::display_name, name);
    set_default(config, n::category, n::custom);
    set_default(config, n::login_url, n::empty);
    set_default(config, n::detect_url, n::empty);
    set_default(config, n::home_url, n::empty);
    set_default(config, n::urls, py::new_dict());
    set_default(config, n::tips, py::new_list());
    py::dict_set(config, n::created_at, now());

    py::ref path = site_file(self, name);
    write_site_file(path, config);
    py::setattr(self, n::dirty, py::boolean(true));
    py::log(py::info, py::format("Added custom site: %S", name.get()));
    // The view is stale, so this reads the file back.
    py::ref added = fetch_site(self, name);
    return py::truthy(added) ? std::move(added) : py::ref::borrow(config);
}

const py::declare add_site_declaration{{
    .owner = "PortalCatalog",
    .name = "add_site",
    .params = {py::self_param, {"config", "Dict[str, Any]", accept::dict}},
    .returns = "Dict[str, Any]",
    .doc = "Add custom website。\n"
           "\n"
           "Args:\n"
           "    config: WebsiteConfigurationDictionary，Requiredincluding name Field\n"
           "\n"
           "Returns:\n"
           "    CreatebackWebsiteInfo\n"
           "\n"
           "Raises:\n"
           "    ValueError: ConfigurationInvalidorNameConflict",
    .body = add_site,
}};

static py::ref update_site(const py::args& a) {
    py::handle self = a.self(), name = a[1], updates = a[2];
    py::call_method(self, n::ensure_loaded);
    // An unknown site changes nothing, not even `updates`.
    if (!py::contains(py::getattr(self, n::cache), name)) return py::none();
    // A key of the view may hold a separator (a file's `name` member), or be
    // a name the system reads as something else; such a name is refused
    // only here, where it would be written.
    if (!is_site_file_stem(name)) refuse_site_name(name);
    // So that a record from get_site can be passed back as it is.
    py::check(PyDict_Pop(updates.get(), n::name.get(), nullptr));
    py::check(PyDict_Pop(updates.get(), n::is_builtin.get(), nullptr));
    py::dict_set(updates, n::updated_at, now());

    py::ref path = site_file(self, name);
    // The complete configuration, built fresh: the current entry (maybe
    // a BUILTIN_SITES dict) stays untouched.
    py::ref merged = py::to_dict(py::getitem(py::getattr(self, n::cache), name));
    py::call_method(merged, n::update, updates);
    write_site_file(path, merged);
    py::setattr(self, n::dirty, py::boolean(true));
    py::log(py::info, py::format("upperdated site config: %S", name.get()));
    return fetch_site(self, name);
}

const py::declare update_site_declaration{{
    .owner = "PortalCatalog",
    .name = "update_site",
    .params = {py::self_param, {"name", "str", accept::str}, {"updates", "Dict[str, Any]", accept::dict}},
    .returns = "Optional[Dict[str, Any]]",
    .doc = "upperdateWebsiteConfiguration。\n"
           "\n"
           "Args:\n"
           "    name: WebsiteName\n"
           "    updates: needupdate fields\n"
           "\n"
           "Returns:\n"
           "    upperdatebackWebsiteInfo",
    .body = update_site,
}};

static py::ref remove_site(const py::args& a) {
    py::handle self = a.self(), name = a[1];
    // Refused even when an override file exists: built-in sites are
    // changed, never deleted.
    if (fs::names_a_file_among(name, py::global(n::BUILTIN_SITES), py::getattr(self, n::base_dir))) {
        py::log(py::warning, py::format("Cannot delete builtin site: %S (use update_site to disable)", name.get()));
        return py::boolean(false);
    }
    if (!is_site_file_stem(name)) return py::boolean(false);
    py::ref path = site_file(self, name);
    if (!fs::exists(path)) return py::boolean(false);
    fs::unlink(path);
    py::setattr(self, n::dirty, py::boolean(true));
    py::log(py::info, py::format("Deleted custom site: %S", name.get()));
    return py::boolean(true);
}

const py::declare remove_site_declaration{{
    .owner = "PortalCatalog",
    .name = "remove_site",
    .params = {py::self_param, {"name", "str", accept::str}},
    .returns = "bool",
    .doc = "Delete custom website。\n"
           "\n"
           "Note: built-in websites cannot be deleted，but can be hidden。\n"
           "\n"
           "Args:\n"
           "    name: WebsiteName\n"
           "\n"
           "Returns:\n"
           "    whether deletion succeeded",
    .body = remove_site,
}};

}  // namespace catalog
