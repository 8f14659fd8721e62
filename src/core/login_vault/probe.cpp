// The profile check offered to the catalogue: get_login_vault_manager(),
// get_profile(name), is_initialized(), with the profile object left out
// while nobody could see it.
#include "login_vault/probe.hpp"

#include "login_vault/vault.hpp"
#include "native/py/errors.hpp"
#include "native/py/originals.hpp"

namespace vault::probe {

struct session {};

namespace {

using py::ref;

// What the module made, as it made it.
py::made_class manager_class, vault_class;
PyObject* own_get_manager = nullptr;
PyObject* own_get_profile = nullptr;

session* open() noexcept {
    auto* s = new (std::nothrow) session{};
    if (s == nullptr) PyErr_NoMemory();
    return s;
}

void close(session* s) noexcept { delete s; }

// The Python steps, from a manager on.
ref initialized_by_steps(py::handle manager, py::handle name) {
    ref profile = py::call_method(manager, n_get_profile, name);
    return py::call_method(profile, n_is_initialized);
}

PyObject* initialized(session*, PyObject* get_manager, PyObject* name) noexcept {
    return py::boundary([&]() -> ref {
        ref manager = py::call(get_manager);
        return initialized_by_steps(manager, name);
    });
}

constexpr table offered_table{open, close, initialized};

}  // namespace

void offer(py::handle manager_cls, py::handle vault_cls, py::handle get_manager) {
    manager_class.record(manager_cls);
    vault_class.record(vault_cls);
    own_get_manager = py::keep(ref::borrow(get_manager)).get();
    own_get_profile = py::keep(py::getattr(manager_cls, n_get_profile)).get();
    py::offer(key, &offered_table);
}

void forget() {
    manager_class.forget();
    vault_class.forget();
    own_get_manager = own_get_profile = nullptr;
}

}  // namespace vault::probe
