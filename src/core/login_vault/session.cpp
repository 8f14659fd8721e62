// Whether a profile's login can still work, from what is on disk: the saved
// cookies and the browser's own store, counted once per cookie and matched
// against the site's hosts; the caller's last login check; the report of
// every profile for the manager.
#include "login_vault/session.hpp"

#include "login_vault/cookie_formats.hpp"

#include "native/fs/files.hpp"
#include "native/fs/foreign_files.hpp"
#include "native/json/file_text.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace vault {
namespace {

using py::ref;
using session::cookie;
using session::source;

constinit py::name n_session_status{"session_status"}, n_list_profiles{"list_profiles"}, n_is_in_use{"is_in_use"},
    n_urlsplit{"urlsplit"}, n_hostname{"hostname"}, n_cookies{"cookies"}, n_saved_at{"saved_at"},
    n_domain{"domain"}, n_path{"path"}, n_expires{"expires"}, n_session{"session"}, n_at{"at"},
    n_logged_in{"logged_in"}, n_url{"url"},
    n_profile{"profile"}, n_exit_type{"exit_type"}, n_Crashed{"Crashed"}, n_Default{"Default"},
    n_Preferences{"Preferences"}, n_login_check_json{"login_check.json"}, n_state{"state"},
    n_site_cookies{"site_cookies"}, n_persistent{"persistent"}, n_expired{"expired"},
    n_other_cookies{"other_cookies"}, n_unrecognised{"unrecognised"}, n_expires_at{"expires_at"},
    n_soonest_expiry{"soonest_expiry"}, n_hosts{"hosts"}, n_sources{"sources"}, n_saved{"saved"},
    n_browser{"browser"}, n_last_check{"last_check"}, n_none{"none"}, n_signed_out{"signed_out"},
    n_session_only{"session_only"}, n_expiring{"expiring"}, n_current{"current"};

// -- arguments ------------------------------------------------------------------

bool is_number(py::handle o) {
    return (PyLong_Check(o.get()) || PyFloat_Check(o.get())) && !PyBool_Check(o.get());
}

std::optional<double> number_or_none(py::handle o) {
    if (!is_number(o)) return std::nullopt;
    double v = PyFloat_AsDouble(o.get());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// Seconds given by the caller: an int or a float (a bool is refused, as a
// likely mistake), finite, and not negative where `non_negative`.
double seconds_argument(py::handle value, const char* param, bool non_negative) {
    if (!is_number(value)) {
        py::raise(PyExc_TypeError, py::format("%s must be an int or a float (seconds), not %S", param,
                                              py::type_name(value).get()));
    }
    double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::throw_error();
        PyErr_Clear();
        py::raise(PyExc_ValueError, py::format("%s is too large: %R", param, value.get()));
    }
    if (!std::isfinite(v) || (non_negative && v < 0)) {
        py::raise(PyExc_ValueError, py::format(non_negative ? "%s must be finite and not negative, not %R"
                                                            : "%s must be finite, not %R",
                                               param, value.get()));
    }
    return v;
}

double now_argument(py::handle now) {
    if (now.is_none()) {
        ref t = py::call_method(py::global(n_time), n_time);
        return seconds_argument(t, "time.time()", false);
    }
    return seconds_argument(now, "now", false);
}

// -- the site's hosts ------------------------------------------------------------

// The host of login_url, then of detect_url, as urllib.parse reads them
// (lower case); a URL it cannot split names no host.
ref site_hosts(py::handle self) {
    ref parse = py::import_module("urllib.parse");
    ref urlsplit = py::getattr(parse, n_urlsplit);
    ref hosts = py::new_list();
    for (const py::name* attr : {&n_login_url, &n_detect_url}) {
        ref url = py::getattr(self, *attr);
        if (!PyUnicode_Check(url.get())) continue;
        ref host;
        ref failure = py::catch_family(PyExc_ValueError, [&] {
            host = py::getattr(py::call(urlsplit, url), n_hostname);
        });
        if (failure || !PyUnicode_Check(host.get()) || PyUnicode_GET_LENGTH(host.get()) == 0) continue;
        if (!py::contains(hosts, host)) py::list_append(hosts, host);
    }
    return hosts;
}

// The UTF-8 of a str; none for one that has no UTF-8 (a lone surrogate),
// which names no host that a URL could.
std::optional<std::string_view> utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) py::throw_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view{data, static_cast<std::size_t>(size)};
}

// An IP address, which matches only itself: IPv6 has colons, and no top-level
// domain is all digits, so a host whose last label is is an IPv4 address.
bool is_ip_address(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    for (char c : last) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Domain matching (RFC 6265, section 5.1.3): the host is the domain, or, for
// a domain cookie, a host name that ends in "." and the domain.
bool belongs_to(std::string_view host, const cookie& c, std::string_view domain) {
    if (host == domain) return true;
    if (c.host_only || domain.empty() || host.size() <= domain.size() || is_ip_address(host)) return false;
    return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// -- the saved cookies -------------------------------------------------------------

bool cookie_of_record(py::handle normalized, cookie& out) {
    ref name = py::dict_get(normalized, n_name), domain = py::dict_get(normalized, n_domain),
        path = py::dict_get(normalized, n_path), expires = py::dict_get(normalized, n_expires);
    if (!name || !domain || !path || !expires || !PyUnicode_Check(name.get()) || !PyUnicode_Check(domain.get()) ||
        !PyUnicode_Check(path.get())) {
        return false;
    }
    std::optional<double> at = number_or_none(expires);
    if (!at) return false;
    bool had_dot = false;
    out.domain = session::bare_domain(domain, had_dot);
    out.host_only = !had_dot;
    out.name = std::move(name);
    out.path = std::move(path);
    out.session = *at < 0;
    out.expires = *at;
    return true;
}

source unreadable(source out, ref reason) {
    out.found = source::outcome::unreadable;
    out.reason = std::move(reason);
    return out;
}

// cookies.json, and the time of its save when it says one.
source read_saved(py::handle self, std::optional<double>& saved_at) {
    source out;
    ref cookies_file = py::getattr(self, n_cookies_file);
    ref text;
    fs::foreign_read found = fs::read_foreign_text(cookies_file, py::getattr(self, n_profile_dir), text);
    if (found.found == fs::foreign_read::outcome::absent) return out;
    out.path = py::to_str(cookies_file);
    if (found.found == fs::foreign_read::outcome::unreadable) {
        return unreadable(std::move(out), std::move(found.reason));
    }
    ref data;
    if (ref failure = py::catch_exception([&] { data = py::call_method(py::global(n_json), n_loads, text); })) {
        return unreadable(std::move(out), py::to_str(failure));
    }
    if (!PyDict_Check(data.get())) return unreadable(std::move(out), py::str("not a JSON object"));
    ref cookies = py::dict_get(data, n_cookies);
    if (!cookies || !PyList_Check(cookies.get())) {
        return unreadable(std::move(out), py::str("its \"cookies\" member is not a list"));
    }
    if (ref at = py::dict_get(data, n_saved_at)) saved_at = number_or_none(at);
    out.found = source::outcome::read;
    out.records = PyList_GET_SIZE(cookies.get());
    out.cookies.reserve(static_cast<std::size_t>(out.records));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cookies.get()); ++i) {
        ref record = ref::borrow(PyList_GET_ITEM(cookies.get(), i));
        ref normalized;
        // What import_cookies would refuse is no cookie here either.
        if (py::catch_family(PyExc_ValueError, [&] { normalized = cookie_formats::normalize(record, i); })) {
            ++out.unrecognised;
            continue;
        }
        cookie c;
        if (cookie_of_record(normalized, c)) {
            out.cookies.push_back(std::move(c));
        } else {
            ++out.unrecognised;
        }
    }
    return out;
}

// -- what else the profile holds ---------------------------------------------------------

// A JSON file of the profile as parsed, or an empty ref where it is not
// there, cannot be read or is not an object.
ref read_json_object(py::handle path, py::handle root) {
    ref text;
    if (fs::read_foreign_text(path, root, text).found != fs::foreign_read::outcome::read) return {};
    ref data;
    if (py::catch_exception([&] { data = py::call_method(py::global(n_json), n_loads, text); })) return {};
    return PyDict_Check(data.get()) ? std::move(data) : ref{};
}

ref login_check_path(py::handle self) { return py::truediv(py::getattr(self, n_profile_dir), n_login_check_json); }

// The browser did not close cleanly: its session cookies are still the
// session's, and its next start restores them.
bool browser_crashed(py::handle self) {
    ref preferences = py::truediv(py::truediv(py::getattr(self, n_user_data_dir), n_Default), n_Preferences);
    ref data = read_json_object(preferences, py::getattr(self, n_profile_dir));
    if (!data) return false;
    ref profile = py::dict_get(data, n_profile);
    if (!profile || !PyDict_Check(profile.get())) return false;
    ref exit_type = py::dict_get(profile, n_exit_type);
    return exit_type && PyUnicode_Check(exit_type.get()) && PyUnicode_Compare(exit_type.get(), n_Crashed.get()) == 0;
}

// -- the status -------------------------------------------------------------------------

struct counts {
    Py_ssize_t persistent = 0, session = 0, expired = 0, other = 0;
    double latest = -std::numeric_limits<double>::infinity(), soonest = std::numeric_limits<double>::infinity();
};

// Both sources' cookies, each once: the same name, domain, host-only-ness
// and path is the same cookie, whose later expiry counts (a session copy
// later than any time).
std::vector<cookie> merged(source& saved, source& browser) {
    std::vector<cookie> all;
    all.reserve(saved.cookies.size() + browser.cookies.size());
    ref index = py::new_dict();
    for (source* s : {&saved, &browser}) {
        for (cookie& c : s->cookies) {
            ref key = ref::steal(PyTuple_Pack(4, c.name.get(), c.domain.get(), c.host_only ? Py_True : Py_False,
                                              c.path.get()));
            if (ref at = py::dict_get(index, key)) {
                cookie& kept = all[PyLong_AsSize_t(at.get())];
                if (kept.session) continue;
                if (c.session || c.expires > kept.expires) {
                    kept.session = c.session;
                    kept.expires = c.expires;
                }
                continue;
            }
            py::dict_set(index, key, py::from_ssize(static_cast<Py_ssize_t>(all.size())));
            all.push_back(std::move(c));
        }
    }
    return all;
}

counts count(const std::vector<cookie>& cookies, py::handle hosts, double now) {
    std::vector<std::string_view> host_names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts.get()); ++i) {
        if (auto host = utf8(PyList_GET_ITEM(hosts.get(), i))) host_names.push_back(*host);
    }
    const bool without_host = PyList_GET_SIZE(hosts.get()) == 0;
    counts n;
    for (const cookie& c : cookies) {
        bool own = without_host;
        if (auto domain = utf8(c.domain)) {
            for (std::string_view host : host_names) own = own || belongs_to(host, c, *domain);
        }
        if (!own) {
            ++n.other;
        } else if (c.session) {
            ++n.session;
        } else if (c.expires <= now) {
            ++n.expired;
        } else {
            ++n.persistent;
            n.latest = std::max(n.latest, c.expires);
            n.soonest = std::min(n.soonest, c.expires);
        }
    }
    return n;
}

// The last login check said "not logged in", and no cookies were saved after it.
bool signed_out(py::handle last_check, const source& saved, std::optional<double> saved_at) {
    if (!last_check) return false;
    ref logged_in = py::dict_get(last_check, n_logged_in);
    if (!logged_in || !logged_in.is(Py_False)) return false;
    ref at = py::dict_get(last_check, n_at);
    std::optional<double> checked = at ? number_or_none(at) : std::nullopt;
    bool saved_later = saved.found == source::outcome::read && saved_at && checked && *saved_at > *checked;
    return !saved_later;
}

ref status_of(py::handle self, double now, double within) {
    ref hosts = site_hosts(self);
    std::optional<double> saved_at;
    source saved = read_saved(self, saved_at);
    ref last_check = read_json_object(login_check_path(self), py::getattr(self, n_profile_dir));
    source browser = session::read_browser_store(
        self, [&] { return py::truthy(py::call_method(self, n_is_in_use)) || browser_crashed(self); });
    std::vector<cookie> cookies = merged(saved, browser);
    counts n = count(cookies, hosts, now);

    Py_ssize_t site = n.persistent + n.session + n.expired;
    const py::name* state = &n_current;
    if (site == 0) {
        state = &n_none;
    } else if (signed_out(last_check, saved, saved_at)) {
        state = &n_signed_out;
    } else if (n.persistent == 0 && n.session == 0) {
        state = &n_expired;
    } else if (n.persistent == 0) {
        state = &n_session_only;
    } else if (n.latest <= now + within) {
        state = &n_expiring;
    }
    auto time_or_none = [&](double t) { return n.persistent > 0 ? py::from_double(t) : py::none(); };
    ref out = py::new_dict();
    py::dict_set(out, n_state, *state);
    py::dict_set(out, n_site_cookies, py::from_ssize(site));
    py::dict_set(out, n_persistent, py::from_ssize(n.persistent));
    py::dict_set(out, n_session, py::from_ssize(n.session));
    py::dict_set(out, n_expired, py::from_ssize(n.expired));
    py::dict_set(out, n_other_cookies, py::from_ssize(n.other));
    py::dict_set(out, n_unrecognised, py::from_ssize(saved.unrecognised + browser.unrecognised));
    py::dict_set(out, n_expires_at, time_or_none(n.latest));
    py::dict_set(out, n_soonest_expiry, time_or_none(n.soonest));
    py::dict_set(out, n_hosts, hosts);
    ref sources = py::new_dict();
    py::dict_set(sources, n_saved, saved.record());
    py::dict_set(sources, n_browser, browser.record());
    py::dict_set(out, n_sources, sources);
    py::dict_set(out, n_last_check, last_check ? last_check.get() : Py_None);
    return out;
}

ref session_status(const py::args& a) {
    double now = now_argument(a[1]);
    double within = seconds_argument(a[2], "within", true);
    return status_of(a.self(), now, within);
}

const py::declare session_status_declaration{{
    .owner = "LoginVault",
    .name = "session_status",
    .params = {py::self_param,
               {"now", "Optional[float]", py::accept::any, py::default_value::none},
               {"within", "float", py::accept::any, py::default_value::one_day}},
    .returns = "Dict[str, Any]",
    .doc = "Tell from the disk, without a browser, whether the site's login can still work。\n"
           "\n"
           "Reads the saved cookies.json and the browser's own cookie store (a\n"
           "private copy; never the values), counts each cookie once and matches\n"
           "it against the hosts of login_url and detect_url.\n"
           "\n"
           "Args:\n"
           "    now: the time to judge at (Unix seconds; None: time.time())\n"
           "    within: a login whose last site cookie expires within this many\n"
           "        seconds of now is \"expiring\"\n"
           "\n"
           "Returns:\n"
           "    {state, site_cookies, persistent, session, expired, other_cookies,\n"
           "    unrecognised, expires_at, soonest_expiry, hosts, sources, last_check};\n"
           "    state is none, signed_out, expired, session_only, expiring or current",
    .body = session_status,
}};

// -- the login check -------------------------------------------------------------------

ref record_login_check(const py::args& a) {
    py::handle self = a.self();
    bool logged_in = py::truthy(a[1]);
    py::call_method(self, n_ensure_dirs);
    ref record = py::new_dict();
    py::dict_set(record, n_at, py::call_method(py::global(n_time), n_time));
    py::dict_set(record, n_logged_in, py::boolean(logged_in));
    py::dict_set(record, n_url, a[2]);
    std::string text = json::dumps_for_file(py::global(n_json), record, fs::text_mode_line_break());
    fs::write_text(login_check_path(self), text, fs::privacy::owner_only);
    return py::none();
}

const py::declare record_login_check_declaration{{
    .owner = "LoginVault",
    .name = "record_login_check",
    .params = {py::self_param,
               {"logged_in", "bool"},
               {"url", "str", py::accept::str, py::default_value::empty_str}},
    .returns = "None",
    .doc = "Record what the caller's browser found at detect_url, for session_status。\n"
           "\n"
           "Writes login_check.json in the profile directory; config.json and the\n"
           "login flag stay as they are.\n"
           "\n"
           "Args:\n"
           "    logged_in: whether the page showed the site logged in\n"
           "    url: the page that was checked",
    .body = record_login_check,
}};

// -- the report of every profile ---------------------------------------------------------

ref session_report(const py::args& a) {
    py::handle self = a.self();
    ref now = py::from_double(now_argument(a[1]));
    ref within = py::from_double(seconds_argument(a[2], "within", true));
    ref report = py::new_list();
    py::for_each(py::call_method(self, n_list_profiles), [&](py::handle info) {
        ref name = py::getitem(info, n_name);
        ref status = py::call_method(py::call_method(self, n_get_profile, name), n_session_status, now, within);
        ref record = py::new_dict();
        py::dict_set(record, n_name, name);
        py::check(PyDict_Update(record.get(), status.get()));
        py::list_append(report, record);
    });
    return report;
}

const py::declare session_report_declaration{{
    .owner = "LoginVaultManager",
    .name = "session_report",
    .params = {py::self_param,
               {"now", "Optional[float]", py::accept::any, py::default_value::none},
               {"within", "float", py::accept::any, py::default_value::one_day}},
    .returns = "List[Dict[str, Any]]",
    .doc = "Get session_status of every listed profile, at one time。\n"
           "\n"
           "Args:\n"
           "    now: the time to judge at (Unix seconds; None: time.time())\n"
           "    within: seconds before the last expiry that count as \"expiring\"\n"
           "\n"
           "Returns:\n"
           "    one {name, ...session_status} per profile, in list_profiles order",
    .body = session_report,
}};

}  // namespace
}  // namespace vault
