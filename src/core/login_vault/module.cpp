// Module frame of core.login_vault: what importing it binds, in order.
#include "login_vault/archive_stream.hpp"
#include "login_vault/vault.hpp"

#include "native/fs/files.hpp"
#include "native/json/file_text.hpp"
#include "native/py/host.hpp"
#include "native/fs/names.hpp"

namespace vault {
namespace {

// Defines the Python module: its docstrings, the method order of its two classes, and the globals
// an import creates. PyInit_login_vault hands the frame to py::init_module, and bind_names fills
// the module's namespace with imports first, then the preset cache and its loader, then the
// classes and the manager function. The profile check is offered last because it records objects
// bound by the earlier steps. The method bodies are defined elsewhere; here they appear by name.
constexpr const char* module_doc =
    "Persistent browser profiles, one per web site.\n"
    "\n"
    "Every site the assistant logs into gets a directory of its own, so the\n"
    "cookies and logins of different sites never mix and a login made once\n"
    "survives restarts:\n"
    "\n"
    "    ~/.nolvexa/login_vaults/\n"
    "        gmail/\n"
    "            user_data/     the browser's user-data directory\n"
    "            cookies.json   the saved cookie list\n"
    "            config.json    the profile's own settings\n"
    "        github/\n"
    "            ...\n"
    "\n"
    "The data root follows ~/.nolvexa/config.json (key \"data_dir\") like the\n"
    "site catalogue. Display names and pages of the catalogue's sites are the\n"
    "profiles' defaults (get_preset_profiles, loaded on first use).\n"
    "\n"
    "LoginVaultManager (get_login_vault_manager() gives the process-wide one)\n"
    "hands out, creates, lists, measures and deletes profiles and sets up one\n"
    "per catalogue site; a LoginVault creates, measures, configures and\n"
    "deletes its directory and saves, loads and clears its cookies.\n"
    "\n"
    "Usage:\n"
    "    from core.login_vault import get_login_vault_manager\n"
    "\n"
    "    manager = get_login_vault_manager()\n"
    "    profile = manager.get_profile(\"gmail\")\n"
    "    browser_dir = profile.user_data_dir\n"
    "    profile.save_cookies(cookies)\n"
    "    for info in manager.list_profiles():\n"
    "        print(info[\"name\"], info[\"size_mb\"])\n";

constexpr const char* manager_doc =
    "Creates, lists, measures and deletes the per-site browser profiles.\n"
    "\n"
    "    Layout (the profiles root is base_dir, normally ~/.nolvexa/login_vaults):\n"
    "        <base_dir>/<site>/user_data/     browser user-data directory\n"
    "        <base_dir>/<site>/cookies.json   saved cookies\n"
    "        <base_dir>/<site>/config.json    profile settings\n"
    "\n"
    "    Operations: get_profile, create_profile, list_profiles, delete_profile,\n"
    "    get_preset_names, init_presets, get_total_size_mb, session_report.\n"
    "\n"
    "    Usage:\n"
    "        manager = LoginVaultManager()\n"
    "        profile = manager.create_profile(\"my_site\", display_name=\"My Website\",\n"
    "                                         login_url=\"https://example.com/login\")\n"
    "        print(manager.list_profiles())\n"
    "        manager.delete_profile(\"my_site\")\n"
    "    ";

// The order of the class body, which mixes the files' concerns.
constexpr const char* manager_methods[] = {
    "__init__",
    "get_profile",
    "create_profile",
    "list_profiles",
    "delete_profile",
    "get_preset_names",
    "init_presets",
    "get_total_size_mb",
    "session_report",
    "clear_caches",
    "clone_profile",
    "export_profile",
    "import_profile",
};
// Joins the class name, docstring and ordered method names; bind_names passes this to
// py::make_class to get the class object.
constexpr py::class_definition login_vault_manager{"LoginVaultManager", manager_doc, manager_methods};

// This is runtime text, including the full-width stops and the leading blank line, so an edit here
// changes the docstring Python callers can read.
constexpr const char* vault_doc =
    "\n"
    "    Browser profile for a single website。\n"
    "\n"
    "    Manage user data directory and cookie storage for a website。\n"
    "    ";

// The order of the class body, which mixes the files' concerns.
constexpr const char* vault_methods[] = {
    "__init__",
    "ensure_dirs",
    "is_initialized",
    "get_size_mb",
    "update_config",
    "delete_profile",
    "to_dict",
    "save_cookies",
    "load_cookies",
    "clear_cookies",
    // The browser's lock on the profile, after the profile's own methods.
    "lock_owner",
    "is_in_use",
    "clear_stale_lock",
    "session_status",
    "record_login_check",
    "export_cookies",
    "import_cookies",
    "cookie_jar",
    "clear_cache",
};
// A method added to LoginVault needs its name in vault_methods as well as a declaration next to
// its body, such as those in profile.cpp.
constexpr py::class_definition login_vault{"LoginVault", vault_doc, vault_methods};

constinit py::name n_os{"os"}, n_Any{"Any"}, n_Dict{"Dict"}, n_List{"List"}, n_Optional{"Optional"},
    n_PRESET_PROFILES{"PRESET_PROFILES"},
    n_get_login_vault_manager{"get_login_vault_manager"};

// The order matters: json and get_preset_profiles must be globals, and both classes must exist,
// before probe::offer reads them at the end.
void bind_names(py::handle) {
    py::set_global(n_json, py::import_module("json"));
    py::set_global(n_os, py::import_module("os"));
    py::set_global(n_shutil, py::import_module("shutil"));
    py::set_global(n_time, py::import_module("time"));
    py::set_global(n_Path, py::import_from("pathlib", n_Path));
    // Each name serves twice, as the attribute taken from typing and as the global it is bound to.
    // The declarations' annotations, such as Optional[Dict] and List[str], are written with these
    // names.
    for (const py::name* typing_name : {&n_Any, &n_Dict, &n_List, &n_Optional}) {
        py::set_global(*typing_name, py::import_from("typing", *typing_name));
    }
    py::bind_host_logger("nolvexa.core.login_vault");
    // None means "not loaded yet". get_preset_profiles tests for exactly that, so an empty dict
    // here would count as a finished load and the catalogue would never be asked.
    py::set_global(n_PRESET_PROFILES_CACHE, py::none());
    py::set_global(n_get_preset_profiles, py::make_module_function(n_get_preset_profiles));
    // A dict separate from the cache above: loading the presets fills PRESET_PROFILES_CACHE and
    // leaves this one as it is.
    py::set_global(n_PRESET_PROFILES, py::new_dict());
    py::ref vault_cls = py::make_class(login_vault);
    py::set_global(n_LoginVault, vault_cls);
    py::ref manager_cls = py::make_class(login_vault_manager);
    py::set_global(n_LoginVaultManager, manager_cls);
    py::set_global(n_profile_manager, py::none());
    py::ref get_manager = py::make_module_function(n_get_login_vault_manager);
    py::set_global(n_get_login_vault_manager, get_manager);
    // Records the objects just made, together with json.loads and LoginVault.__init__, as the
    // module's own. The check later compares the live globals with them, and a replaced one, say a
    // patched LoginVault, makes it run the ordinary Python steps.
    probe::offer(manager_cls, vault_cls, get_manager);
}

// What the module's own bodies hold from its execution.
constexpr py::layer own_objects{[] {}, probe::forget};

const py::layer* const layers[] = {&fs::layer, &fs::names_layer, &json::layer, &archive::stream_layer, &own_objects};
constexpr py::module_frame frame{"login_vault", module_doc, bind_names, layers};

}  // namespace
}  // namespace vault

// CPython looks up this symbol as PyInit_ plus the last part of the import name, so renaming the
// module means renaming this function too.
PyMODINIT_FUNC PyInit_login_vault() { return py::init_module(vault::frame); }
