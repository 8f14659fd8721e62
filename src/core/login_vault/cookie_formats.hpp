// Cookie records in the shapes of the tools that take them (Playwright and its
// storage state, Selenium/WebDriver, CDP, a Netscape cookies.txt, and the
// JSON a browser extension exports), converted through one table of field
// rules in cookie_formats.cpp.
#pragma once

#include "login_vault/vault.hpp"

#include <string>

namespace vault::cookie_formats {

// One record in any shape import_cookies reads (Playwright/storage-state, Selenium/WebDriver, CDP
// CookieParam, browser-extension export), auto-detected, as a new dict in Playwright's shape: name,
// value, domain (leading dot: a domain cookie; none: host-only), path, expires (float Unix seconds,
// -1 for a session cookie), httpOnly, secure, sameSite, then every field it does not convert.
// Raises ValueError naming the record's index and the field where the record is not a cookie.
py::ref normalize(py::handle record, Py_ssize_t index);

// The formats by name. `extension` is read only.
enum class format : unsigned char { playwright, storage_state, selenium, cdp, netscape, extension };

// The format `name` names; ValueError listing the names otherwise (export
// refuses the read-only ones).
format format_named(py::handle name, bool for_export);

// `normalize` for many records: of `shape` (a record format; storage_state
// stands for its records), or each recognised on its own. A field of
// another format's expiry is refused.
class normalizer {
public:
    normalizer(format shape, bool recognising);
    py::ref operator()(py::handle record, Py_ssize_t index) const;

private:
    format shape_;
    bool recognising_;
    py::ref out_shape_;
};

// The first line of a cookies.txt, which MozillaCookieJar.load() requires.
inline constexpr const char* netscape_header = "# Netscape HTTP Cookie File";

// Records in Playwright's shape from the text of a cookies.txt; ValueError
// naming the line (from 1) and the column of the first one that is not a
// cookie.
py::ref parse_netscape(py::handle text);

// Saved records as `target` takes them: each a new dict, or for netscape
// one line of text without its line break. Empty where the record is not a
// cookie, or, given `now`, where it has expired then (persistent, with an
// expiry at or before it).
class converter {
public:
    explicit converter(format target);
    py::ref operator()(py::handle saved, const double* now) const;
    // netscape: the record's line and its line break appended to `text`;
    // false where there is none.
    bool append_line(py::handle saved, const double* now, std::string& text) const;

private:
    format target_;
    py::ref shape_;
};

// save_cookies reports here the failure it logged for `self`, while a
// caller that needs it (import_cookies) holds a `save_failure` on this
// thread; nested holders see only their own call's failure.
class save_failure {
public:
    explicit save_failure(py::handle vault);
    ~save_failure();
    save_failure(const save_failure&) = delete;
    save_failure& operator=(const save_failure&) = delete;
    py::ref take() { return std::move(failure_); }
    // Called by save_cookies with the exception it logged.
    static void report(py::handle vault, py::handle failure);

private:
    py::handle vault_;
    py::ref failure_;
    save_failure* outer_;
};

}  // namespace vault::cookie_formats
