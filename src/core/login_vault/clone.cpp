// LoginVaultManager.clone_profile: a second profile holding the first one's
// login, which a second browser can open at once beside the first.
#include "login_vault/swap.hpp"
#include "login_vault/temporaries.hpp"
#include "login_vault/upkeep.hpp"

#include "native/json/file_text.hpp"
#include "native/py/errors.hpp"

namespace vault {
namespace {

using py::ref;

constinit py::name n_is_in_use{"is_in_use"}, n_chmod{"chmod"};

ref clone_config(py::handle source_profile, py::handle source, py::handle target) {
    ref pages = py::new_dict();
    for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
        py::dict_set(pages, *key, py::getattr(source_profile, *key));
    }
    return upkeep::copied_config(py::to_dict(py::getattr(source_profile, n_custom_config)), pages, source, target);
}

bool refused_in_use(py::handle profile, py::handle source) {
    if (!py::truthy(py::call_method(profile, n_is_in_use))) return false;
    py::log(py::warning, py::format("Profile not cloned (%S): the browser is using it", source.get()));
    return true;
}

// The copy itself, in `temporary`: the browser's data without caches and
// lock files, the cookies (owner-only), then the settings.
void fill_clone(temporaries::profile_temporary& temporary, py::handle source_profile, py::handle source,
                py::handle target) {
    fs::copy_kept_tree(py::getattr(source_profile, n_profile_dir), temporary.path(),
                       upkeep::kept_profile_without_config);
    ref cookies = fs::child(temporary.path(), "cookies.json");
    // The copy is this process's own regular file (never a link).
    if (fs::exists(cookies)) py::call(py::getattr(py::import_module("os"), n_chmod), cookies, py::from_ssize(0600));
    ref config = clone_config(source_profile, source, target);
    std::string text = json::dumps_for_file(py::global(n_json), config, fs::text_mode_line_break());
    fs::write_text(fs::child(temporary.path(), "config.json"), text);
    temporary.make_durable();
}

ref clone_profile(const py::args& a) {
    py::handle self = a.self(), source = a[1], target = a[2];
    ref source_profile = py::call_method(self, n_get_profile, source);
    ref target_profile = py::call_method(self, n_get_profile, target);
    if (!fs::is_dir(py::getattr(source_profile, n_profile_dir))) {
        py::raise(PyExc_ValueError, py::format("Profile not found: %U", source.get()));
    }
    ref target_dir = py::getattr(target_profile, n_profile_dir);
    if (fs::exists(target_dir)) py::raise(PyExc_ValueError, py::format("Profile already exists: %U", target.get()));
    if (refused_in_use(source_profile, source)) return py::none();

    ref result = py::none();
    py::run_or_log(py::error, "Failed to clone profile", [&] { return ref::borrow(source); }, [&] {
        ref root = py::getattr(self, n_base_dir);
        restore_interrupted_swaps(root);
        temporaries::sweep(root);
        temporaries::profile_temporary temporary(root, "clone");
        fill_clone(temporary, source_profile, source, target);
        // A browser that started on the source meanwhile may have written
        // mid-copy: the copy is not to be trusted.
        if (refused_in_use(source_profile, source)) return;
        temporary.place(target_dir);
        py::log(py::info, py::format("Cloned profile: %U -> %U", source.get(), target.get()));
        result = py::call_method(self, n_get_profile, target);
    });
    return result;
}

const py::declare clone_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "clone_profile",
    .params = {
        py::self_param,
        {.name = "source", .annotation = "str", .accepts = py::accept::str},
        {.name = "target", .annotation = "str", .accepts = py::accept::str},
    },
    .returns = "Optional[LoginVault]",
    .doc = "Copy a profile, without caches and the browser's lock files, to a new one.\n"
           "\n"
           "Args:\n"
           "    source: Profile to copy (no browser may be using it)\n"
           "    target: Name of the new profile\n"
           "\n"
           "Returns:\n"
           "    LoginVault of the copy, or None when the source is in use or the copy failed",
    .body = clone_profile,
}};

}  // namespace

// The members holding the source's name get the target's, and the source's
// pages and display name that the file lacks are added after its members,
// so that the copy opens the same pages. A display name that is only the
// source's name becomes the target's, as the file's own would.
ref upkeep::copied_config(py::handle config, py::handle pages, py::handle source, py::handle target) {
    for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
        ref value = py::dict_get(pages, *key);
        if (!value || !PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) == 0) continue;
        if (!py::dict_contains(config, *key)) py::dict_set(config, *key, value);
    }
    for (const py::name* key : {&n_name, &n_display_name}) {
        ref value = py::dict_get(config, *key);
        if (value && PyUnicode_Check(value.get()) && PyUnicode_Compare(value.get(), source.get()) == 0) {
            py::dict_set(config, *key, target);
        }
        if (PyErr_Occurred()) py::throw_error();
    }
    return ref::borrow(config);
}

}  // namespace vault
