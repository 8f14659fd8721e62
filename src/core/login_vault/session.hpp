// What the session status's two sources share: one cookie as the status
// counts it, and what reading one source found.
#pragma once

#include "login_vault/vault.hpp"

#include <functional>
#include <vector>

namespace vault::session {

// One cookie, reduced to what decides whose it is and how long it lasts.
struct cookie {
    py::ref name, domain, path;  // domain lower case, without its leading dot
    bool host_only = false;
    bool session = false;
    double expires = 0;  // Unix seconds, for a persistent cookie
};

struct source {
    enum class outcome { read, absent, unreadable } found = outcome::absent;
    py::ref path;    // str, or none when nothing is there
    py::ref reason;  // str, for unreadable
    Py_ssize_t records = 0;
    Py_ssize_t unrecognised = 0;
    std::vector<cookie> cookies;

    // {"state", "path", "records", "reason"}
    py::ref record() const;
};

// The browser's cookie store in the profile's user_data_dir (browser_store.cpp).
// Session cookies are kept only when `with_session` says they still count;
// it is asked only when the store holds one.
source read_browser_store(py::handle self, const std::function<bool()>& with_session);

// `text.lower()` of a domain without its leading dots: what the status compares.
py::ref bare_domain(py::handle domain, bool& had_dot);

}  // namespace vault::session
