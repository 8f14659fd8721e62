// Declarations shared by the files of the catalogue module: the two tables
// and the declaration (spec) of every Python-visible function, each defined
// beside its body in the file of its concern.
#pragma once

#include "native/py/module.hpp"

namespace catalog {

py::ref build_builtin_sites();    // tables.cpp
py::ref build_site_categories();  // tables.cpp

// queries.cpp
extern const py::function_spec init_spec, load_custom_sites_spec, ensure_loaded_spec, list_sites_spec,
    get_site_spec, get_categories_spec, get_all_site_names_spec, get_sites_by_category_spec,
    check_profile_exists_spec, get_portal_catalog_spec;
// The profile module's process-wide manager:
// `from core.login_vault import get_login_vault_manager; get_login_vault_manager()`.
py::ref login_vault_manager();
// `set(self._load_custom_sites().keys())`: the sites custom files define now.
py::ref custom_site_names(py::handle self);
// The class as made, whose own _check_profile_exists a listing may run
// without the call; held until the interpreter is finalised.
void remember_catalog_class(py::handle cls);
void forget_catalog_class();

// editing.cpp
extern const py::function_spec add_site_spec, update_site_spec, remove_site_spec;
// summary.cpp
extern const py::function_spec init_profiles_spec, to_summary_spec;

}  // namespace catalog
