// Interned names that several files of the catalogue module use: module
// globals, instance attributes, methods reached through `self`, record keys
// and the constant texts stored as values.
#pragma once

#include "native/py/object.hpp"

namespace catalog::names {

// Module-level names, read at the moment of use.
inline constinit py::name BUILTIN_SITES{"BUILTIN_SITES"}, SITE_CATEGORIES{"SITE_CATEGORIES"}, json{"json"},
    time{"time"}, Path{"Path"}, PortalCatalog{"PortalCatalog"}, registry{"_registry"};

// Instance attributes.
inline constinit py::name base_dir{"base_dir"}, cache{"_cache"}, dirty{"_dirty"};

// Methods called through `self`, and methods of the objects the bodies handle.
inline constinit py::name ensure_loaded{"_ensure_loaded"}, load_custom_sites{"_load_custom_sites"},
    check_profile_exists{"_check_profile_exists"}, list_sites{"list_sites"}, get_site{"get_site"},
    get_categories{"get_categories"}, get{"get"}, keys{"keys"}, update{"update"}, loads{"loads"};

// The profile module, reached only at call time.
inline constinit py::name login_vault_module{"core.login_vault"};
inline constinit py::name get_login_vault_manager{"get_login_vault_manager"}, get_profile{"get_profile"},
    is_initialized{"is_initialized"}, ensure_dirs{"ensure_dirs"}, update_config{"update_config"};

// Keys of site records.
inline constinit py::name name{"name"}, display_name{"display_name"}, category{"category"},
    login_url{"login_url"}, detect_url{"detect_url"}, home_url{"home_url"}, urls{"urls"}, tips{"tips"},
    is_builtin{"is_builtin"}, is_custom{"is_custom"}, has_profile{"has_profile"}, created_at{"created_at"},
    updated_at{"updated_at"};

// Constant texts.
inline constinit py::name empty{""}, custom{"custom"}, Custom{"Custom"};

}  // namespace catalog::names
