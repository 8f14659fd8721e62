// What the files of the catalogue module share: the two tables and the
// helpers that several bodies use. The Python-visible functions are declared
// beside their bodies, in the file of their concern.
#pragma once

#include "native/py/module.hpp"

namespace catalog {

py::ref build_builtin_sites();    // tables.cpp
py::ref build_site_categories();  // tables.cpp

// queries.cpp
// The profile module's process-wide manager:
// `from core.login_vault import get_login_vault_manager; get_login_vault_manager()`.
py::ref login_vault_manager();
// `set(self._load_custom_sites().keys())`: the sites custom files define now.
py::ref custom_site_names(py::handle self);
// The class as made, whose own _check_profile_exists a listing may run
// without the call; held until the interpreter is finalised.
void remember_catalog_class(py::handle cls);
void forget_catalog_class();

}  // namespace catalog
