// Placeholder definitions so the frame builds while the manager bodies are
// being written; they move to manager.cpp and this file goes away.
#include "login_vault/vault.hpp"

namespace vault {
namespace {
py::ref pending(const py::args&) { py::raise(PyExc_NotImplementedError, "not built yet"); }
constexpr py::param self_only[] = {py::self_param};
}  // namespace

#define PENDING(spec, pyname, qual) \
    extern const py::function_spec spec{.name = pyname, .qualname = qual, .params = self_only, .body = pending};
PENDING(manager_init_spec, "__init__", "LoginVaultManager.__init__")
PENDING(get_profile_spec, "get_profile", "LoginVaultManager.get_profile")
PENDING(create_profile_spec, "create_profile", "LoginVaultManager.create_profile")
PENDING(list_profiles_spec, "list_profiles", "LoginVaultManager.list_profiles")
PENDING(manager_delete_profile_spec, "delete_profile", "LoginVaultManager.delete_profile")
PENDING(get_total_size_mb_spec, "get_total_size_mb", "LoginVaultManager.get_total_size_mb")
extern const py::function_spec get_login_vault_manager_spec{
    .name = "get_login_vault_manager", .qualname = "get_login_vault_manager", .params = {}, .body = pending};
}  // namespace vault
