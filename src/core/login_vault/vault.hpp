// Declarations shared by the files of the profile module: the declaration
// (spec) of every Python-visible function, each defined beside its body in
// the file of its concern, and the names that several of those files use.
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

inline constexpr double bytes_per_mb = 1024.0 * 1024.0;

// Mode of the directories this module creates (the profiles root and each
// profile directory): they hold login sessions, so only the user may enter.
inline constexpr int private_dir_mode = 0700;

// profile.cpp
extern const py::function_spec vault_init_spec, ensure_dirs_spec, is_initialized_spec, get_size_mb_spec,
    update_config_spec, vault_delete_profile_spec, to_dict_spec;
// cookies.cpp
extern const py::function_spec save_cookies_spec, load_cookies_spec, clear_cookies_spec;
// manager.cpp
extern const py::function_spec manager_init_spec, get_profile_spec, create_profile_spec, list_profiles_spec,
    manager_delete_profile_spec, get_total_size_mb_spec, get_login_vault_manager_spec;
// lock.cpp
extern const py::function_spec lock_owner_spec, is_in_use_spec, clear_stale_lock_spec;
// presets.cpp
extern const py::function_spec get_preset_profiles_spec, get_preset_names_spec, init_presets_spec;

}  // namespace vault
