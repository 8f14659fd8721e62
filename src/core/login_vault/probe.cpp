// The profile check offered to the catalogue: get_login_vault_manager(),
// get_profile(name), is_initialized(). While every part those steps would
// run is this module's own (the manager and its class, get_profile,
// LoginVault and its constructor with its declared defaults) and the
// profiles root is the platform's pathlib class, the check does what they
// do without the profile object and its path objects, which nobody could
// see; every call it would make that a caller can see (the preset table,
// json.loads, the log) it makes, in the same order. Otherwise the steps run.
#include "login_vault/probe.hpp"

#include "login_vault/sources.hpp"
#include "native/fs/resolved.hpp"
#include "native/py/errors.hpp"
#include "native/py/originals.hpp"

#include <memory>

namespace vault::probe {

// The profiles root of the manager the checks last saw, converted once; its
// resolution each check confirms or makes again.
struct session {
    py::ref manager, base_dir;
    std::unique_ptr<fs::resolved_root> root;
};

namespace {

using py::ref;

// What the module made, as it made it.
py::made_class manager_class, vault_class;
PyObject* own_get_manager = nullptr;
PyObject* own_init = nullptr;
PyObject* own_json = nullptr;
PyObject* own_loads = nullptr;
PyObject* own_get_presets = nullptr;

constinit py::name n_init{"__init__"};

// The attributes a profile nobody sees would have been given.
struct unseen_attributes {
    ref display_name, login_url, detect_url, custom_config;

    ref& slot(const py::name& key) {
        if (&key == &n_display_name) return display_name;
        if (&key == &n_login_url) return login_url;
        if (&key == &n_detect_url) return detect_url;
        return custom_config;
    }
    ref get(const py::name& key) { return slot(key).copy(); }
    void set(const py::name& key, py::handle value) { slot(key) = ref::borrow(value); }
};

// Whether json.loads, as the module's `json` holds it now, is the library's
// own, which runs no code of a caller's.
bool loads_is_own() {
    ref json = py::global(n_json);
    if (!json.is(own_json)) return false;
    PyObject* loads = nullptr;
    py::check(PyObject_GetOptionalAttr(json.get(), n_loads.get(), &loads));
    ref held = ref::steal_or_null(loads);
    return held.is(own_loads);
}

// Whether reading the preset of `name` runs only this module's code: the
// module's own get_preset_profiles, a loaded table that is a dict, and an
// entry that is a dict, if there is one.
bool presets_are_own(py::handle name) {
    if (!py::global(n_get_preset_profiles).is(own_get_presets)) return false;
    ref table = py::global(n_PRESET_PROFILES_CACHE);
    if (!PyDict_CheckExact(table.get())) return false;
    ref preset = py::dict_get(table, name);
    return !preset || PyDict_CheckExact(preset.get());
}

// The Python steps, from the profile object on.
ref ask_profile(py::handle profile) { return py::call_method(profile, n_is_initialized); }

// The Python steps, from the manager on.
ref steps(py::handle manager, py::handle name) { return ask_profile(py::call_method(manager, n_get_profile, name)); }

// The profiles root of `manager` for this check: kept from the last check
// while it is the same manager with the same base_dir.
fs::resolved_root* root_for(session& s, py::handle manager, py::handle base_dir) {
    if (!s.root || !s.manager.is(manager) || !s.base_dir.is(base_dir)) {
        s.root.reset();
        s.root = fs::resolved_root::of(base_dir);
        s.manager = ref::borrow(manager);
        s.base_dir = ref::borrow(base_dir);
    }
    return s.root.get();
}

// What constructing LoginVault(name, base_dir) reads and reports, and then
// is_initialized() of that profile, without the profile, where the parts
// are the module's own.
ref unseen_profile_check(session& s, py::handle manager, py::handle name) {
    std::optional<fs::resolved_entry> entry;
    bool config_read = false;
    {
        py::call_depth get_profile_call;
        ref vault = py::global(n_LoginVault);
        ref base_dir = py::getattr(manager, n_base_dir);
        if (!vault_class.is(vault) || !py::has_declared_defaults(own_init) || !fs::is_native(base_dir)) {
            return ask_profile(py::call(vault, name, base_dir));
        }
        fs::resolved_root* root = root_for(s, manager, base_dir);
        if (root == nullptr) return ask_profile(py::call(vault, name, base_dir));
        py::call_depth init_call;
        // A refused name or a path escape is the ValueError of construction,
        // which the catalogue's check turns into False.
        if (is_refused_name(name)) return py::boolean(false);
        entry = root->resolve(name);
        if (!entry->inside()) return py::boolean(false);

        // From here on, code of a caller's may run (the preset table's first
        // load, a replaced part, a log handler); whatever it changes, the
        // questions after it see.
        bool others_ran = py::global(n_PRESET_PROFILES_CACHE).is_none();
        unseen_attributes attrs;
        choose_values(attrs, name, py::none());
        others_ran |= !presets_are_own(name);
        fs::resolved_entry::file_read config = entry->read_file("config.json");
        if (config.exists()) {
            bool own_loads = loads_is_own();
            bool logged = apply_stored_config(attrs, name, [&] { return config.text(); });
            others_ran |= !own_loads || logged;
            config_read = config.was_read() && own_loads && !logged;
        }
        if (others_ran) entry->forget_status();
    }
    py::call_depth is_initialized_call;
    if (!entry->is_dir()) return py::boolean(false);
    // config.json was just read from it: it holds an entry.
    if (config_read) return py::boolean(true);
    bool found = false;
    if (py::catching_os_error([&] { found = entry->has_entry(); })) return py::boolean(false);
    return py::boolean(found);
}

session* open() noexcept {
    auto* s = new (std::nothrow) session{};
    if (s == nullptr) PyErr_NoMemory();
    return s;
}

void close(session* s) noexcept { delete s; }

PyObject* initialized(session* s, PyObject* get_manager, PyObject* name) noexcept {
    return py::boundary([&]() -> ref {
        if (get_manager != own_get_manager) return steps(py::call(get_manager), name);
        ref manager = py::call(get_manager);
        if (!manager_class.binds_own(manager, n_get_profile)) {
            return steps(manager, name);
        }
        return unseen_profile_check(*s, manager, name);
    });
}

constexpr table offered_table{open, close, initialized};

}  // namespace

void offer(py::handle manager_cls, py::handle vault_cls, py::handle get_manager) {
    manager_class.record(manager_cls);
    vault_class.record(vault_cls);
    own_get_manager = py::keep(ref::borrow(get_manager)).get();
    own_init = py::keep(py::getattr(vault_cls, n_init)).get();
    own_get_presets = py::keep(py::global(n_get_preset_profiles)).get();
    own_json = py::keep(py::global(n_json)).get();
    own_loads = py::keep(py::getattr(own_json, n_loads)).get();
    py::offer(key, &offered_table);
}

void forget() {
    manager_class.forget();
    vault_class.forget();
    own_get_manager = own_init = own_json = own_loads = own_get_presets = nullptr;
}

}  // namespace vault::probe
