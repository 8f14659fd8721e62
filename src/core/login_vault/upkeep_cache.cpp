// LoginVault.clear_cache and LoginVaultManager.clear_caches: the caches the
// browser regenerates by itself go, everything a login needs stays.
#include "login_vault/upkeep.hpp"

#include "native/py/errors.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vault {
namespace {

using py::ref;

constinit py::name n_is_in_use{"is_in_use"}, n_clear_cache{"clear_cache"}, n_startswith{"startswith"};

// f"{megabytes:.2f}"
ref two_decimals(double megabytes) {
    char* text = PyOS_double_to_string(megabytes, 'f', 2, 0, nullptr);
    if (text == nullptr) py::throw_error();
    ref out = py::str(text);
    PyMem_Free(text);
    return out;
}

// The UTF-8 text of a name, or nothing for one that has none (a lone
// surrogate from an undecodable name, which no table names).
std::optional<std::string> utf8_of(py::handle name) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(n));
}

// The cache paths below user_data, each as the table has it: the top's, then
// each browser profile's.
std::vector<std::string> cache_paths(py::handle user_data) {
    std::vector<std::string> paths(std::begin(upkeep::top_caches), std::end(upkeep::top_caches));
    ref entries = fs::sorted_entries(user_data);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        auto name = utf8_of(py::getattr(PyList_GET_ITEM(entries.get(), i), n_name));
        if (!name || !upkeep::is_browser_profile(*name)) continue;
        for (std::string_view cache : upkeep::browser_profile_caches) paths.push_back(*name + "/" + std::string(cache));
    }
    return paths;
}

ref clear_cache(const py::args& a) {
    py::handle self = a.self();
    ref name = py::getattr(self, n_name);
    if (py::truthy(py::call_method(self, n_is_in_use))) {
        py::log(py::warning, py::format("Cache not cleared (%S): the browser is using the profile", name.get()));
        return py::from_double(0.0);
    }
    ref user_data = py::getattr(self, n_user_data_dir);
    std::uint64_t freed = 0;
    // A failure leaves the rest in place and reports what went before it.
    py::run_or_log(py::error, "Failed to clear cache", profile_name(self), [&] {
        if (!fs::is_dir(user_data)) return;
        for (const std::string& cache : cache_paths(user_data)) {
            if (auto bytes = fs::remove_directory_beneath(user_data, cache)) freed += *bytes;
        }
    });
    double megabytes = static_cast<double>(freed) / static_cast<double>(bytes_per_mb);
    py::log(py::info, py::format("Cleared cache (%S): %U MB", name.get(), two_decimals(megabytes).get()));
    return py::from_double(megabytes);
}

const py::declare clear_cache_declaration{{
    .owner = "LoginVault",
    .name = "clear_cache",
    .params = {py::self_param},
    .returns = "float",
    .doc = "Remove the browser's caches (it regenerates them); keeps cookies, site storage, logins and settings.\n"
           "\n"
           "Returns:\n"
           "    megabytes freed (0.0 while a browser uses the profile)",
    .body = clear_cache,
}};

ref clear_caches(const py::args& a) {
    py::handle self = a.self();
    ref root = py::getattr(self, n_base_dir);
    ref total = py::from_double(0.0);
    Py_ssize_t profiles = 0;
    if (fs::exists(root)) {
        ref entries = fs::sorted_entries(root);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
            py::handle entry = PyList_GET_ITEM(entries.get(), i);
            if (!fs::is_dir(entry)) continue;
            ref entry_name = py::getattr(entry, n_name);
            if (py::truthy(py::call_method(entry_name, n_startswith, py::str(".")))) continue;
            // A directory whose name is no profile name holds no profile.
            ref profile;
            if (py::catch_family(PyExc_ValueError, [&] { profile = py::call_method(self, n_get_profile, entry_name); })) {
                continue;
            }
            total = py::add(total, py::call_method(profile, n_clear_cache));
            ++profiles;
        }
    }
    double megabytes = PyFloat_AsDouble(total.get());
    if (megabytes == -1.0 && PyErr_Occurred()) py::throw_error();
    py::log(py::info, py::format("Cleared caches of %zd profiles: %U MB", profiles, two_decimals(megabytes).get()));
    return total;
}

const py::declare clear_caches_declaration{{
    .owner = "LoginVaultManager",
    .name = "clear_caches",
    .params = {py::self_param},
    .returns = "float",
    .doc = "Remove the browser's caches of every profile.\n"
           "\n"
           "Returns:\n"
           "    megabytes freed in all",
    .body = clear_caches,
}};

}  // namespace
}  // namespace vault
