// How a profile takes its display name, its pages and its stored settings
// from its sources (the preset table, the constructor's `config`, the
// profile's config.json), written once for the two that do it: the
// constructor, which keeps them in the instance's attributes, and the
// profile check, which keeps them where nobody sees them. `Attributes` has
// `get(key)` and `set(key, value)` for those keys.
#pragma once

#include "login_vault/vault.hpp"

namespace vault {

// The name test of construction: empty, or holding "..", "/" or a
// backslash. "." is refused too: it would make the profiles root itself the
// profile, shared with every other profile and removed with it; and so is a
// name the system reads as another entry than its own (fs::names).
bool is_refused_name(py::handle name);

// The values of a profile's attributes from its preset or its `config`, and
// its settings still empty.
template <class Attributes>
void choose_values(Attributes& attrs, py::handle name, py::handle config) {
    py::ref presets = py::call(py::global(n_get_preset_profiles));
    py::ref preset = py::get(presets, name, py::new_dict());
    // A non-empty config replaces the preset as a whole.
    py::handle source = !config.is_none() && PyDict_GET_SIZE(config.get()) > 0 ? config : py::handle(preset);
    attrs.set(n_display_name, py::get(source, n_display_name, name));
    attrs.set(n_login_url, py::get(source, n_login_url, py::str("")));
    attrs.set(n_detect_url, py::get(source, n_detect_url, py::str("")));
    attrs.set(n_custom_config, py::new_dict());
}

// The stored configuration, whose text `read()` gives, overrides the chosen
// values key by key; what cannot be read or used is logged (the result is
// then true) and leaves the values set so far.
template <class Attributes, class Read>
bool apply_stored_config(Attributes& attrs, py::handle name, Read&& read) {
    return !py::run_or_log(py::warning, "Failed to load profile config", [&] { return name; }, [&] {
        py::ref text = read();
        py::ref data = py::call_method(py::global(n_json), n_loads, text);
        // Only a dict becomes the settings: anything else leaves them empty,
        // so that a later update_config still has a dict to merge into, and
        // fails in the look-ups below as any value without a fitting `get`.
        if (PyDict_Check(data.get())) attrs.set(n_custom_config, data);
        for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
            attrs.set(*key, py::get(data, *key, attrs.get(*key)));
        }
    });
}

}  // namespace vault
