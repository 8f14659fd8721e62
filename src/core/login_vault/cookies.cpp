// The cookie store of a LoginVault: cookies.json in the profile directory,
// and the login flag that follows the number of cookies saved or loaded.
#include "login_vault/cookie_formats.hpp"
#include "login_vault/vault.hpp"

#include "native/fs/files.hpp"
#include "native/json/file_text.hpp"

namespace vault {
namespace {

using py::ref;

constinit py::name n_saved_at{"saved_at"}, n_count{"count"}, n_cookies{"cookies"};

// The file and the flag, as save_cookies writes them.
void write_cookies(py::handle self, py::handle cookies) {
    ref record = py::new_dict();
    py::dict_set(record, n_saved_at, py::call_method(py::global(n_time), n_time));
    py::dict_set(record, n_count, py::from_ssize(PyList_GET_SIZE(cookies.get())));
    py::dict_set(record, n_cookies, cookies);
    // The text is complete before the file is touched, so a cookie that
    // JSON cannot represent leaves the previous file as it was.
    std::string text = json::dumps_for_file(py::global(n_json), record, fs::text_mode_line_break());
    // Session cookies are credentials: readable by their owner only.
    fs::write_text(py::getattr(self, n_cookies_file), text, fs::privacy::owner_only);
    Py_ssize_t count = PyList_GET_SIZE(cookies.get());
    py::setattr(self, n_is_logged_in, py::boolean(count > 0));
    py::log(py::info, py::format("Saved %zd cookies (%S)", count, py::getattr(self, n_name).get()));
}

ref save_cookies(const py::args& a) {
    py::handle self = a.self(), cookies = a[1];
    // Not guarded: without a directory there is nothing to report.
    py::call_method(self, n_ensure_dirs);
    py::run_or_log(py::error, "Failed to save cookies", profile_name(self), [&] {
        // What is logged is also handed to import_cookies, which raises it.
        ref failure = py::catch_exception([&] { write_cookies(self, cookies); });
        if (failure) {
            cookie_formats::save_failure::report(self, failure);
            py::reraise(std::move(failure));
        }
    });
    return py::none();
}

const py::declare save_cookies_declaration{{
    .owner = "LoginVault",
    .name = "save_cookies",
    .params = {py::self_param, {.name = "cookies", .annotation = "List[Dict[str, Any]]", .accepts = py::accept::list}},
    .returns = "None",
    .doc = "Save cookie list to JSON file。\n"
           "\n"
           "Args:\n"
           "    cookies: Cookie list, each cookie should contain name, value, domain etc.",
    .body = save_cookies,
}};

ref load_cookies(const py::args& a) {
    py::handle self = a.self();
    // No file: nothing saved yet, which is no failure.
    ref cookies_file = py::getattr(self, n_cookies_file);
    if (!fs::exists(cookies_file)) return py::new_list();
    ref loaded;
    bool read = py::run_or_log(py::error, "Failed to load cookies", profile_name(self), [&] {
        ref text = fs::read_text(cookies_file);
        ref data = py::call_method(py::global(n_json), n_loads, text);
        ref cookies = py::call_method(data, n_get, n_cookies, py::new_list());
        Py_ssize_t count = py::check_size(PyObject_Length(cookies.get()));
        // The flag follows the count even when the value then fails the
        // list test below.
        py::setattr(self, n_is_logged_in, py::boolean(count > 0));
        py::log(py::info, py::format("Loaded %zd cookies (%S)", count, py::getattr(self, n_name).get()));
        py::expect_exact(cookies, &PyList_Type);
        loaded = std::move(cookies);
    });
    return read ? std::move(loaded) : py::new_list();
}

const py::declare load_cookies_declaration{{
    .owner = "LoginVault",
    .name = "load_cookies",
    .params = {py::self_param},
    .returns = "List[Dict[str, Any]]",
    .doc = "Load cookie list from JSON file。\n"
           "\n"
           "Returns:\n"
           "    Cookie dictionary list",
    .body = load_cookies,
}};

ref clear_cookies(const py::args& a) {
    py::handle self = a.self();
    // Not guarded: cookies that could not be removed must not look cleared.
    ref cookies_file = py::getattr(self, n_cookies_file);
    if (fs::exists(cookies_file)) fs::unlink(cookies_file);
    py::setattr(self, n_is_logged_in, py::boolean(false));
    py::log(py::info, py::format("Cleared cookies (%S)", py::getattr(self, n_name).get()));
    return py::none();
}

const py::declare clear_cookies_declaration{{
    .owner = "LoginVault",
    .name = "clear_cookies",
    .params = {py::self_param},
    .returns = "None",
    .doc = "Clear saved cookies",
    .body = clear_cookies,
}};

}  // namespace
}  // namespace vault
