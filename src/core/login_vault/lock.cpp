// The browser's lock on a profile's user_data_dir: who holds it, whether the
// profile is in use, and the removal of a lock whose owner is gone.
#include "login_vault/vault.hpp"

#include "native/fs/browser_lock.hpp"

namespace vault {
namespace {

using py::ref;

constinit py::name n_host{"host"}, n_pid{"pid"}, n_this_host{"this_host"}, n_alive{"alive"},
    n_lock_owner{"lock_owner"};

ref lock_owner(const py::args& a) {
    fs::browser_lock lock(py::getattr(a.self(), n_user_data_dir));
    if (!lock.present()) return py::none();
    ref owner = py::new_dict();
    py::dict_set(owner, n_host, lock.host());
    py::dict_set(owner, n_pid, lock.pid());
    py::dict_set(owner, n_this_host, py::boolean(lock.this_host()));
    py::dict_set(owner, n_alive, lock.alive());
    return owner;
}

const py::declare lock_owner_declaration{{
    .owner = "LoginVault",
    .name = "lock_owner",
    .params = {py::self_param},
    .returns = "Optional[Dict[str, Any]]",
    .doc = "Get the owner of the browser's lock on user_data_dir。\n"
           "\n"
           "Returns:\n"
           "    None without a lock, else {host, pid, this_host, alive}\n"
           "    (alive is None for another host's lock or one that names no owner)",
    .body = lock_owner,
}};

// In use unless there is no lock or its owner is provably gone.
ref is_in_use(const py::args& a) {
    ref owner = py::call_method(a.self(), n_lock_owner);
    if (owner.is_none()) return py::boolean(false);
    return py::boolean(!py::getitem(owner, n_alive).is(Py_False));
}

const py::declare is_in_use_declaration{{
    .owner = "LoginVault",
    .name = "is_in_use",
    .params = {py::self_param},
    .returns = "bool",
    .doc = "Check if a browser may be using the profile (locked, and its owner not provably gone)",
    .body = is_in_use,
}};

// Judges the lock itself rather than through lock_owner(): the removal must
// compare against the very lock that was judged.
ref clear_stale_lock(const py::args& a) {
    py::handle self = a.self();
    bool other_hosts = py::truthy(a[1]);
    fs::browser_lock lock(py::getattr(self, n_user_data_dir));
    if (!lock.present()) return py::boolean(false);
    // A lock of another machine, or one that names no owner, may still be
    // held there; only the caller can say that no other machine uses this
    // data root.
    bool stale = lock.owner_gone() || (other_hosts && !lock.this_host());
    if (!stale || !lock.remove()) return py::boolean(false);
    py::log(py::info, py::format("Removed stale browser lock (%S): %S-%S", py::getattr(self, n_name).get(),
                                 lock.host().get(), lock.pid().get()));
    return py::boolean(true);
}

const py::declare clear_stale_lock_declaration{{
    .owner = "LoginVault",
    .name = "clear_stale_lock",
    .params = {py::self_param, {"other_hosts", "bool", py::accept::any, py::default_value::false_}},
    .returns = "bool",
    .doc = "Remove the browser's lock when its owner is gone。\n"
           "\n"
           "A live browser's lock on this host is never removed.\n"
           "\n"
           "Args:\n"
           "    other_hosts: this data root belongs to this machine alone, so a lock\n"
           "        naming another host (or no owner) is stale too\n"
           "\n"
           "Returns:\n"
           "    whether the lock was removed",
    .body = clear_stale_lock,
}};

}  // namespace
}  // namespace vault
