// LoginVaultManager: the profiles root and the LoginVault objects handed out
// for site names, and the process-wide manager.
#include "login_vault/vault.hpp"

#include "native/fs/data_root.hpp"
#include "native/fs/files.hpp"

namespace vault {
namespace {

using py::ref;

// Builds LoginVault objects for names under one root directory and works on them through their own
// methods. The state is small: each manager keeps its root in the base_dir attribute set by its
// initialiser, and one module global holds the shared manager. Vaults are constructed on demand
// and not remembered here, so creation, listing and deletion each start from a newly obtained
// vault, while the listing and the size total read the disk again on each call.
constinit py::name n_startswith{"startswith"};

// The name and the manager's current base_dir are all a vault is given. Asking twice for one name
// makes two constructor calls, so callers must not count on getting the same object back.
ref new_vault(py::handle manager, py::handle name) {
    return py::call(py::global(n_LoginVault), name, py::getattr(manager, n_base_dir));
}

ref init(const py::args& a) {
    py::handle self = a.self(), base_dir = a[1];
    // The empty string means "the default", like None.
    ref root;
    // The None test has to come first, since PyUnicode_GET_LENGTH is valid only on a str; the
    // declaration's str_or_none admits nothing else.
    if (!base_dir.is_none() && PyUnicode_GET_LENGTH(base_dir.get()) > 0) {
        root = py::call(py::global(n_Path), base_dir);
    } else {
        root = py::data_root_child("login_vaults");
    }
    py::setattr(self, n_base_dir, root);
    fs::mkdir(root, true, true, private_dir_mode);
    py::log(py::debug, py::format("Profile manager initialized: %S", root.get()));
    return py::none();
}

const py::declare init_declaration{{
    .owner = "LoginVaultManager",
    .name = "__init__",
    .params = {
        py::self_param,
        {.name = "base_dir", .annotation = "Optional[str]", .accepts = py::accept::str_or_none,
         .dflt = py::default_value::none},
    },
    .doc = "Args:\n"
           "    base_dir: Profile root directory，Default ~/.nolvexa/login_vaults/",
    .body = init,
}};

// Unlike create_profile, this makes no n_ensure_dirs call of its own.
ref get_profile(const py::args& a) { return new_vault(a.self(), a[1]); }

const py::declare get_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "get_profile",
    .params = {py::self_param, {.name = "name", .annotation = "str", .accepts = py::accept::str}},
    .returns = "LoginVault",
    .doc = "Get profile by name (auto-create if not found)。\n"
           "\n"
           "Args:\n"
           "    name: Profile Name\n"
           "\n"
           "Returns:\n"
           "    LoginVault Instance",
    .body = get_profile,
}};

// Also works on a name that already has a profile: an empty argument means "not given", so this
// call cannot blank a stored value.
ref create_profile(const py::args& a) {
    py::handle self = a.self(), name = a[1];
    ref profile = new_vault(self, name);
    py::call_method(profile, n_ensure_dirs);
    // Only the values given non-empty are stored; the others keep what
    // the profile has.
    ref config = py::new_dict();
    // Slots 0 and 1 are self and name, so the optional strings begin at 2. The key order below
    // must match the declared parameters: display_name is a[2], login_url a[3], detect_url a[4].
    std::size_t index = 2;
    for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
        py::handle value = a[index++];
        if (PyUnicode_GET_LENGTH(value.get()) > 0) py::dict_set(config, *key, value);
    }
    // With all three left empty, update_config is not called at all.
    if (PyDict_GET_SIZE(config.get()) > 0) {
        ref update = py::getattr(profile, n_update_config);
        // The dict is passed as keyword arguments with no positional ones: if only login_url was
        // given, this is update_config(login_url=...). The keys must therefore be names
        // update_config accepts. The call returns a new reference, which the temporary ref takes
        // over and drops.
        ref::steal(PyObject_VectorcallDict(update.get(), nullptr, 0, config.get()));
    }
    py::log(py::info, py::format("Created profile: %U", name.get()));
    return profile;
}

const py::declare create_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "create_profile",
    .params = {
        py::self_param,
        {.name = "name", .annotation = "str", .accepts = py::accept::str},
        {.name = "display_name", .annotation = "str", .accepts = py::accept::str, .dflt = py::default_value::empty_str},
        {.name = "login_url", .annotation = "str", .accepts = py::accept::str, .dflt = py::default_value::empty_str},
        {.name = "detect_url", .annotation = "str", .accepts = py::accept::str, .dflt = py::default_value::empty_str},
    },
    .returns = "LoginVault",
    .doc = "Create custom profile。\n"
           "\n"
           "Args:\n"
           "    name: Profile name (English, used as directory name)\n"
           "    display_name: Display name\n"
           "    login_url: Login page URL\n"
           "    detect_url: Login status detection URL\n"
           "\n"
           "Returns:\n"
           "    LoginVault Instance",
    .body = create_profile,
}};

ref list_profiles(const py::args& a) {
    py::handle self = a.self();
    // A removed root stays removed.
    ref profiles = py::new_list();
    ref root = py::getattr(self, n_base_dir);
    if (!fs::exists(root)) return profiles;
    ref entries = fs::sorted_entries(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        py::handle entry = PyList_GET_ITEM(entries.get(), i);
        if (!fs::is_dir(entry)) continue;
        ref entry_name = py::getattr(entry, n_name);
        // Dot-named directories are left out before a vault is built for them, though
        // get_total_size_mb still counts their files.
        if (py::truthy(py::call_method(entry_name, n_startswith, py::str(".")))) continue;
        ref profile = new_vault(self, entry_name);
        if (py::truthy(py::call_method(profile, n_is_initialized))) {
            py::list_append(profiles, py::call_method(profile, n_to_dict));
        }
    }
    return profiles;
}

const py::declare list_profiles_declaration{{
    .owner = "LoginVaultManager",
    .name = "list_profiles",
    .params = {py::self_param},
    .returns = "List[Dict[str, Any]]",
    .doc = "List all initialized profiles。\n"
           "\n"
           "Returns:\n"
           "    Profile info list",
    .body = list_profiles,
}};

// Gets the vault through the get_profile method rather than new_vault, so an override of
// get_profile takes effect here. The result is whatever the vault's own delete_profile returns.
ref delete_profile(const py::args& a) {
    ref profile = py::call_method(a.self(), n_get_profile, a[1]);
    return py::call_method(profile, n_delete_profile);
}

const py::declare delete_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "delete_profile",
    .params = {py::self_param, {.name = "name", .annotation = "str", .accepts = py::accept::str}},
    .returns = "bool",
    .doc = "Delete specified profile。\n"
           "\n"
           "Args:\n"
           "    name: Profile Name\n"
           "\n"
           "Returns:\n"
           "    whether successful",
    .body = delete_profile,
}};

ref get_total_size_mb(const py::args& a) {
    // Everything below the root counts: loose files and hidden or
    // uninitialised directories included.
    ref total = py::from_double(0.0);
    ref root = py::getattr(a.self(), n_base_dir);
    if (fs::exists(root)) total = fs::add_regular_file_sizes(root, total);
    return py::truediv(total, py::from_ssize(bytes_per_mb));
}

const py::declare get_total_size_mb_declaration{{
    .owner = "LoginVaultManager",
    .name = "get_total_size_mb",
    .params = {py::self_param},
    .returns = "float",
    .doc = "Get total occupied space of all profiles (MB)",
    .body = get_total_size_mb,
}};

ref get_login_vault_manager(const py::args&) {
    // A failed construction leaves the slot empty, so the next call retries.
    if (py::global(n_profile_manager).is_none()) {
        // Called without arguments, so the shared manager uses the default root. The global is
        // assigned only once construction has finished.
        py::set_global(n_profile_manager, py::call(py::global(n_LoginVaultManager)));
    }
    return py::global(n_profile_manager);
}

// Declared with neither an owner nor a self parameter, unlike the methods above.
const py::declare get_login_vault_manager_declaration{{
    .name = "get_login_vault_manager",
    .returns = "LoginVaultManager",
    .doc = "Get global LoginVaultManager singleton",
    .body = get_login_vault_manager,
}};

}  // namespace
}  // namespace vault
