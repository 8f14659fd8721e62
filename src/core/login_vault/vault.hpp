// What the files of the profile module share: the names that several of
// them use and a few constants. The Python-visible functions are declared
// beside their bodies, in the file of their concern.
#pragma once

#include "native/py/module.hpp"

namespace vault {

// Module-level names read at call time.
inline constinit py::name n_json{"json"}, n_shutil{"shutil"}, n_time{"time"}, n_Path{"Path"},
    n_get_preset_profiles{"get_preset_profiles"}, n_LoginVault{"LoginVault"},
    n_LoginVaultManager{"LoginVaultManager"}, n_PRESET_PROFILES_CACHE{"_PRESET_PROFILES_CACHE"},
    n_profile_manager{"_profile_manager"};

// Attributes of LoginVault and LoginVaultManager instances, and the methods
// they reach one another through.
inline constinit py::name n_name{"name"}, n_base_dir{"base_dir"}, n_profile_dir{"profile_dir"},
    n_user_data_dir{"user_data_dir"}, n_cookies_file{"cookies_file"}, n_config_file{"config_file"},
    n_display_name{"display_name"}, n_login_url{"login_url"}, n_detect_url{"detect_url"},
    n_custom_config{"_custom_config"}, n_is_logged_in{"_is_logged_in"}, n_ensure_dirs{"ensure_dirs"},
    n_is_initialized{"is_initialized"}, n_get_size_mb{"get_size_mb"}, n_update_config{"update_config"},
    n_delete_profile{"delete_profile"}, n_to_dict{"to_dict"}, n_get_profile{"get_profile"}, n_get{"get"},
    n_loads{"loads"};

// `self.name` of a LoginVault, read when called: what its failure messages
// name.
inline auto profile_name(py::handle self) {
    return [self] { return py::getattr(self, n_name); };
}

inline constexpr Py_ssize_t bytes_per_mb = 1024 * 1024;

// Mode of the directories this module creates (the profiles root and each
// profile directory): they hold login sessions, so only the user may enter.
inline constexpr int private_dir_mode = 0700;

namespace probe {
// probe.cpp: records the classes and the accessor as made, and offers the
// catalogue the profile check; `forget` drops them with the interpreter.
void offer(py::handle manager_cls, py::handle vault_cls, py::handle get_manager);
void forget();
}  // namespace probe

}  // namespace vault
