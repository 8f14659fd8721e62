// Every conversion between the cookie shapes of the tools, read from one
// table of field rules: a format is its rows, so a new one is rows, not code.
// A cookie is what RFC 6265 says it is (a name, a value, a host or domain,
// a path, an expiry or none, Secure, HttpOnly) plus SameSite; each row says
// where a tool keeps one of those and how it writes it.
#include "login_vault/cookie_formats.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vault::cookie_formats {
namespace {

using py::handle;
using py::ref;

// What a cookie has, in the order of Playwright's records.
enum class field : unsigned char {
    name,
    value,
    domain,
    url,  // read only: where the domain and path are left out
    path,
    expiry,
    session,    // a flag of its own beside the expiry (extension)
    host_only,  // a flag or column of its own beside the domain
    http_only,
    secure,
    same_site,
    own,  // a field of the tool that no other has: copied as saved
};

// How a tool writes the field.
enum class how : unsigned char {
    text,              // a str
    flag,              // a bool; in cookies.txt TRUE or FALSE
    seconds,           // Unix seconds, a float
    whole_seconds,     // Unix seconds, an int (cookies.txt: its digits)
    same_site_title,   // Strict, Lax, None
    same_site_lower,   // strict, lax, no_restriction, unspecified (read as Lax)
    dotted_domain,     // leading dot: a domain cookie; none: host-only
    subdomains,        // TRUE for a domain cookie (cookies.txt's second column)
    host_only,         // true for a host-only cookie
    http_only_prefix,  // "#HttpOnly_" before the domain column
    url,               // read: a host-only cookie of the URL's host, at its default path
    copy,              // as saved
};

// What a session cookie (one without an expiry) looks like in an expiry row.
enum class session_is : unsigned char { not_expiry, minus_one, absent, zero, flagged };

struct rule {
    format fmt;
    field what;
    py::name key;  // the dict key; in cookies.txt the column's name
    how mapping;
    session_is session;
    constexpr rule(format in, field what_, const char* key_, how mapping_, session_is session_ = session_is::not_expiry)
        : fmt(in), what(what_), key(key_), mapping(mapping_), session(session_) {}
};

using enum format;
using f = field;
using h = how;
using s = session_is;

// The field rules of every format. A cookies.txt line's columns are its
// rows in order (the HttpOnly prefix is no column). The storage state's
// records are Playwright's.
constinit rule rules[] = {
    // format     field           key                        how                  session cookie
    {playwright, f::name, "name", h::text},
    {playwright, f::value, "value", h::text},
    {playwright, f::domain, "domain", h::dotted_domain},
    {playwright, f::url, "url", h::url},
    {playwright, f::path, "path", h::text},
    {playwright, f::expiry, "expires", h::seconds, s::minus_one},
    {playwright, f::http_only, "httpOnly", h::flag},
    {playwright, f::secure, "secure", h::flag},
    {playwright, f::same_site, "sameSite", h::same_site_title},
    {playwright, f::own, "partitionKey", h::copy},
    {playwright, f::own, "_crHasCrossSiteAncestor", h::copy},

    {selenium, f::name, "name", h::text},
    {selenium, f::value, "value", h::text},
    {selenium, f::domain, "domain", h::dotted_domain},
    {selenium, f::path, "path", h::text},
    {selenium, f::expiry, "expiry", h::whole_seconds, s::absent},
    {selenium, f::http_only, "httpOnly", h::flag},
    {selenium, f::secure, "secure", h::flag},
    {selenium, f::same_site, "sameSite", h::same_site_title},

    {cdp, f::name, "name", h::text},
    {cdp, f::value, "value", h::text},
    {cdp, f::domain, "domain", h::dotted_domain},
    {cdp, f::url, "url", h::url},
    {cdp, f::path, "path", h::text},
    {cdp, f::expiry, "expires", h::seconds, s::absent},
    {cdp, f::http_only, "httpOnly", h::flag},
    {cdp, f::secure, "secure", h::flag},
    {cdp, f::same_site, "sameSite", h::same_site_title},
    {cdp, f::own, "priority", h::copy},
    {cdp, f::own, "sameParty", h::copy},
    {cdp, f::own, "sourceScheme", h::copy},
    {cdp, f::own, "sourcePort", h::copy},

    {netscape, f::domain, "domain", h::dotted_domain},
    {netscape, f::host_only, "include_subdomains", h::subdomains},
    {netscape, f::path, "path", h::text},
    {netscape, f::secure, "secure", h::flag},
    {netscape, f::expiry, "expires", h::whole_seconds, s::zero},
    {netscape, f::name, "name", h::text},
    {netscape, f::value, "value", h::text},
    {netscape, f::http_only, "httpOnly", h::http_only_prefix},

    {extension, f::name, "name", h::text},
    {extension, f::value, "value", h::text},
    {extension, f::domain, "domain", h::dotted_domain},
    {extension, f::host_only, "hostOnly", h::host_only},
    {extension, f::path, "path", h::text},
    {extension, f::expiry, "expirationDate", h::seconds, s::flagged},
    {extension, f::session, "session", h::flag},
    {extension, f::http_only, "httpOnly", h::flag},
    {extension, f::secure, "secure", h::flag},
    {extension, f::same_site, "sameSite", h::same_site_lower},
};

constexpr const char* format_names[] = {"playwright", "storage_state", "selenium", "cdp", "netscape", "extension"};

// The formats a list record is recognised as, first match first: by a field
// only that format has, else Playwright's.
constexpr format recognised_shapes[] = {extension, selenium, playwright};

constexpr format record_format(format fmt) { return fmt == storage_state ? playwright : fmt; }

// The rows of each format: the table keeps a format's rows together.
struct format_rows {
    std::span<const rule> of[std::size(format_names)];
    const rule* expiry[std::size(format_names)] = {};  // each record format's expiry row
    std::size_t expiry_count = 0;
};

const format_rows& row_index() {
    // Plain data, computed once without calling Python.
    static const format_rows index = [] {
        format_rows made{};
        for (const rule& r : rules) {
            if (r.what == field::expiry && r.fmt != netscape) made.expiry[made.expiry_count++] = &r;
        }
        std::size_t start = 0;
        for (std::size_t i = 1; i <= std::size(rules); ++i) {
            if (i == std::size(rules) || rules[i].fmt != rules[start].fmt) {
                made.of[static_cast<std::size_t>(rules[start].fmt)] = std::span<const rule>(rules + start, i - start);
                start = i;
            }
        }
        return made;
    }();
    return index;
}

std::span<const rule> rows(format fmt) { return row_index().of[static_cast<std::size_t>(record_format(fmt))]; }

constexpr const char* same_site_title[] = {"Strict", "Lax", "None"};
constexpr const char* same_site_lower[] = {"strict", "lax", "no_restriction"};
constinit py::name same_site_title_names[] = {py::name{"Strict"}, py::name{"Lax"}, py::name{"None"}};
constinit py::name same_site_lower_names[] = {py::name{"strict"}, py::name{"lax"}, py::name{"no_restriction"}};
constexpr int lax = 1;
constexpr const char* http_only_prefix = "#HttpOnly_";

// A cookie between two shapes. The domain is kept as given, so that a shape
// that writes it the same way takes the same object.
struct cookie {
    ref name, value, domain, path;
    bool host_only = true;
    bool dotted = false;  // the domain given has its leading dot
    bool from_url = false;  // host and path taken from a URL field
    bool session = true;
    double expires = 0;
    ref expires_given;  // the float given, reused where a shape writes the same
    Py_ssize_t consumed = 0;  // fields of the record read (a URL only where it was used)
    bool http_only = false, secure = false;
    int same_site = lax;
};

// Where a refused record is: "record 3" of a list, "line 4" of a cookies.txt.
struct place {
    const char* unit;
    Py_ssize_t number;
};

[[noreturn]] void refuse(place at, const char* key, const char* why) {
    py::raise(PyExc_ValueError, py::format("cookie %s %zd, field '%s': %s", at.unit, at.number, key, why));
}

[[noreturn]] void refuse_type(place at, const char* key, const char* expected, handle got) {
    ref got_type = py::type_name(got);
    py::raise(PyExc_ValueError, py::format("cookie %s %zd, field '%s': expected %s, got %S", at.unit, at.number,
                                           key, expected, got_type.get()));
}

// The UTF-8 of a str field; text that has none (a lone surrogate) could be
// neither saved nor sent.
std::string_view utf8_of(handle text, place at, const char* key) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        refuse(at, key, "not encodable as UTF-8");
    }
    return {utf8, static_cast<std::size_t>(size)};
}

// RFC 6265 section 4.1.1: no control characters, and ';' ends a
// cookie-pair; '=' ends the name. Section 5.2 drops a cookie without a name.
void check_chars(std::string_view text, place at, const char* key, const char* forbidden) {
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f && c != ';' && c != '=' && c != ' ' && c != '/' && c != ',') continue;
        if (c < 0x20 || c == 0x7f) refuse(at, key, "holds a control character");
        if (std::strchr(forbidden, c) != nullptr) {
            refuse(at, key, (std::string("holds '") + static_cast<char>(c) + "'").c_str());
        }
    }
}

ref checked_text(handle v, place at, const char* key) {
    if (!PyUnicode_Check(v.get())) refuse_type(at, key, "a str", v);
    return ref::borrow(v);
}

bool checked_flag(handle v, place at, const char* key, bool textual) {
    if (textual) {
        if (PyUnicode_CompareWithASCIIString(v.get(), "TRUE") == 0) return true;
        if (PyUnicode_CompareWithASCIIString(v.get(), "FALSE") == 0) return false;
        refuse(at, key, "expected TRUE or FALSE");
    }
    if (!PyBool_Check(v.get())) refuse_type(at, key, "a bool", v);
    return v.is(Py_True);
}

double checked_seconds(handle v, place at, const char* key, bool textual) {
    if (textual) {
        std::string_view digits = utf8_of(v, at, key);
        if (digits.empty() || digits.size() > 15) refuse(at, key, "expected Unix seconds");
        double seconds = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') refuse(at, key, "expected Unix seconds");
            seconds = seconds * 10 + (c - '0');
        }
        return seconds;
    }
    if (PyBool_Check(v.get()) || !(PyLong_Check(v.get()) || PyFloat_Check(v.get()))) {
        refuse_type(at, key, "a number (Unix seconds)", v);
    }
    double seconds = PyFloat_AsDouble(v.get());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(at, key, "out of range");
    }
    if (!std::isfinite(seconds)) refuse(at, key, "not a finite number");
    return seconds;
}

int checked_same_site(handle v, place at, const char* key, how mapping) {
    if (!PyUnicode_Check(v.get())) refuse_type(at, key, "a str", v);
    std::span<const char* const> names = mapping == how::same_site_lower ? std::span<const char* const>(same_site_lower)
                                                                         : std::span<const char* const>(same_site_title);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(v.get(), names[i]) == 0) return static_cast<int>(i);
    }
    // Chromium's default for a cookie set without the attribute.
    if (mapping == how::same_site_lower && PyUnicode_CompareWithASCIIString(v.get(), "unspecified") == 0) return lax;
    refuse(at, key,
           mapping == how::same_site_lower ? "expected no_restriction, lax, strict or unspecified"
                                           : "expected Strict, Lax or None");
}

// RFC 6265 section 5.1.4's default-path of a URL's path.
ref default_path(handle url_path) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(url_path.get());
    if (size == 0 || PyUnicode_READ_CHAR(url_path.get(), 0) != '/') return py::str("/");
    Py_ssize_t last = PyUnicode_FindChar(url_path.get(), '/', 0, size, -1);
    if (last <= 0) return py::str("/");
    return ref::steal(PyUnicode_Substring(url_path.get(), 0, last));
}

constinit py::name n_urllib_parse{"urllib.parse"}, n_urlsplit{"urlsplit"}, n_hostname{"hostname"},
    n_scheme{"scheme"}, n_path{"path"};

// The host and default path of the URL a record names instead of a domain.
void read_url(cookie& c, handle url, place at, const char* key, bool path_given) {
    if (!PyUnicode_Check(url.get())) refuse_type(at, key, "a str", url);
    ref parse = py::import_module(n_urllib_parse.text());
    ref parts;
    ref failure = py::catch_family(PyExc_ValueError, [&] { parts = py::call_method(parse, n_urlsplit, url); });
    if (failure) refuse(at, key, "not a URL");
    ref scheme = py::getattr(parts, n_scheme);
    if (PyUnicode_CompareWithASCIIString(scheme.get(), "http") != 0 &&
        PyUnicode_CompareWithASCIIString(scheme.get(), "https") != 0) {
        refuse(at, key, "expected an http or https URL");
    }
    ref host;
    failure = py::catch_family(PyExc_ValueError, [&] { host = py::getattr(parts, n_hostname); });
    if (failure || host.is_none() || PyUnicode_GET_LENGTH(host.get()) == 0) refuse(at, key, "names no host");
    c.domain = std::move(host);
    c.host_only = true;
    c.dotted = false;
    c.from_url = true;
    ++c.consumed;
    if (!path_given) c.path = default_path(py::getattr(parts, n_path));
}

constinit py::name n_url{"url"};

// `key == name`, the hashes compared first (both cached on the str).
// A str subclass's own __hash__ is never run: its text is compared.
bool is_key(handle key, const py::name& name) {
    if (key.is(name)) return true;
    if (!PyUnicode_Check(key.get())) return false;
    if (PyUnicode_CheckExact(key.get()) && PyObject_Hash(key.get()) != PyObject_Hash(name.get())) return false;
    return PyUnicode_Compare(key.get(), name.get()) == 0;
}

bool is_read(const rule& r) { return r.mapping != how::copy && r.mapping != how::http_only_prefix; }

// Whether `key` is one of the fields `fmt` reads (its own, copied fields are
// kept as any other field).
bool reads_key(format fmt, handle key) {
    for (const rule& r : rows(fmt)) {
        if (is_read(r) && is_key(key, r.key)) return true;
    }
    return false;
}

// The same for a field name of the table (interned: one object per text).
bool reads_name(format fmt, const py::name& name) {
    for (const rule& r : rows(fmt)) {
        if (is_read(r) && r.key.get() == name.get()) return true;
    }
    return false;
}

// A record's fields read by the rows of `fmt`. `textual`: the values are a
// cookies.txt line's columns.
template <class Get>
cookie read_fields(format fmt, Get&& get, place at, bool textual) {
    cookie c;
    bool have_domain = false, have_path = false;
    int host_only_flag = -1, session_flag = -1;
    bool expiry_given = false;
    double expiry = 0;
    const rule* url_rule = nullptr;
    std::span<const rule> own_rows = rows(fmt);
    for (std::size_t i = 0; i < own_rows.size(); ++i) {
        const rule& r = own_rows[i];
        if (r.mapping == how::copy) continue;
        ref v = get(r, i);
        if (v && r.what != field::url) ++c.consumed;
        if (!v || v.is_none()) {
            if (r.what == field::name || r.what == field::value) refuse(at, r.key.text(), "missing");
            continue;
        }
        switch (r.what) {
            case field::name: {
                c.name = checked_text(v, at, r.key.text());
                std::string_view text = utf8_of(c.name, at, r.key.text());
                if (text.empty()) refuse(at, r.key.text(), "empty");
                check_chars(text, at, r.key.text(), ";=");
                break;
            }
            case field::value:
                c.value = checked_text(v, at, r.key.text());
                check_chars(utf8_of(c.value, at, r.key.text()), at, r.key.text(), ";");
                break;
            case field::domain: {
                ref domain = checked_text(v, at, r.key.text());
                std::string_view text = utf8_of(domain, at, r.key.text());
                check_chars(text, at, r.key.text(), " ;/,");
                bool dotted = !text.empty() && text.front() == '.';
                if (text.size() == (dotted ? 1u : 0u)) refuse(at, r.key.text(), "empty");
                c.host_only = !dotted;
                c.dotted = dotted;
                c.domain = std::move(domain);
                have_domain = true;
                break;
            }
            case field::url: url_rule = &r; break;
            case field::path: {
                c.path = checked_text(v, at, r.key.text());
                std::string_view text = utf8_of(c.path, at, r.key.text());
                if (text.empty() || text.front() != '/') refuse(at, r.key.text(), "expected a path starting with '/'");
                check_chars(text, at, r.key.text(), ";");
                have_path = true;
                break;
            }
            case field::expiry: {
                expiry = checked_seconds(v, at, r.key.text(), textual);
                // -1 is Playwright's and CDP's session cookie; any other
                // negative time is no expiry any tool writes.
                if (expiry == -1 && (r.session == session_is::minus_one || r.session == session_is::absent)) break;
                if (expiry < 0) refuse(at, r.key.text(), "expected Unix seconds, or -1 for a session cookie");
                if (expiry == 0 && r.session == session_is::zero) break;
                expiry_given = true;
                if (PyFloat_CheckExact(v.get())) c.expires_given = std::move(v);
                break;
            }
            case field::session: session_flag = checked_flag(v, at, r.key.text(), textual); break;
            case field::host_only: {
                bool flag = checked_flag(v, at, r.key.text(), textual);
                host_only_flag = r.mapping == how::subdomains ? !flag : flag;
                break;
            }
            case field::http_only: c.http_only = checked_flag(v, at, r.key.text(), textual); break;
            case field::secure: c.secure = checked_flag(v, at, r.key.text(), textual); break;
            case field::same_site: c.same_site = checked_same_site(v, at, r.key.text(), r.mapping); break;
            case field::own: break;
        }
    }
    if (!have_domain) {
        ref url = url_rule ? get(*url_rule, static_cast<std::size_t>(url_rule - own_rows.data())) : ref{};
        if (!url || url.is_none()) refuse(at, "domain", "missing");
        read_url(c, url, at, url_rule->key.text(), have_path);
    }
    if (host_only_flag != -1) c.host_only = host_only_flag == 1;
    if (!c.path) c.path = py::str("/");
    c.session = session_flag == 1 || !expiry_given;
    c.expires = c.session ? 0 : expiry;
    return c;
}

cookie read_record(format fmt, handle record, place at) {
    return read_fields(fmt, [&](const rule& r, std::size_t) { return py::dict_get(record, r.key); }, at, false);
}

// A record that carries the expiry field of another format is of neither.
void refuse_foreign_expiry(format fmt, handle record, place at) {
    const format_rows& index = row_index();
    for (std::size_t i = 0; i < index.expiry_count; ++i) {
        const rule& r = *index.expiry[i];
        if (r.fmt == record_format(fmt)) continue;
        if (reads_name(fmt, r.key)) continue;
        if (py::dict_contains(record, r.key)) {
            refuse(at, r.key.text(), (std::string("an expiry field of the ") + format_names[static_cast<int>(r.fmt)] +
                               " format, not of " + format_names[static_cast<int>(record_format(fmt))])
                                  .c_str());
        }
    }
}

// The format of a list record: the first whose own fields (its expiry or
// host-only flag) the record has.
format recognise(handle record) {
    for (format fmt : recognised_shapes) {
        for (const rule& r : rows(fmt)) {
            if ((r.what == field::expiry || r.what == field::host_only) && py::dict_contains(record, r.key)) {
                return fmt;
            }
        }
    }
    return playwright;
}

ref dotted(const cookie& c) {
    if (c.host_only != c.dotted) return ref::borrow(c.domain);
    if (c.host_only) return ref::steal(PyUnicode_Substring(c.domain.get(), 1, PY_SSIZE_T_MAX));
    return py::format(".%U", c.domain.get());
}

ref seconds_object(const cookie& c, how mapping) {
    if (mapping == how::whole_seconds) return ref::steal(PyLong_FromDouble(std::floor(c.expires)));
    if (c.expires_given) return c.expires_given.copy();
    return py::from_double(c.expires);
}

constinit py::name n_TRUE{"TRUE"}, n_FALSE{"FALSE"};

ref flag_object(bool v, bool textual) {
    if (textual) return ref::borrow(v ? n_TRUE.get() : n_FALSE.get());
    return py::boolean(v);
}

// A dict holding the fields `fmt` always writes, in order, each None: a
// copy of it takes every value without growing.
ref shape_of(format fmt) {
    ref shape = py::new_dict();
    for (const rule& r : rows(fmt)) {
        if (is_read(r) && r.what != field::url) py::dict_set(shape, r.key, Py_None);
    }
    return shape;
}

// `c` as `fmt` writes it, into `out` (a copy of shape_of(fmt)); its own
// fields copied from `saved`.
void write_record(format fmt, const cookie& c, handle saved, handle out, bool textual) {
    for (const rule& r : rows(fmt)) {
        handle key = r.key;
        switch (r.what) {
            case field::name: py::dict_set(out, key, c.name); break;
            case field::value: py::dict_set(out, key, c.value); break;
            case field::domain: py::dict_set(out, key, dotted(c)); break;
            case field::url: break;
            case field::path: py::dict_set(out, key, c.path); break;
            case field::expiry:
                if (!c.session) {
                    ref seconds = seconds_object(c, r.mapping);
                    py::dict_set(out, key, textual ? py::to_str(seconds) : std::move(seconds));
                } else if (r.session == session_is::minus_one) {
                    py::dict_set(out, key, py::from_double(-1));
                } else if (r.session == session_is::zero) {
                    py::dict_set(out, key, textual ? py::str("0") : py::from_ssize(0));
                } else {
                    py::check(PyDict_DelItem(out.get(), key.get()));
                }
                break;
            case field::session: py::dict_set(out, key, flag_object(c.session, textual)); break;
            case field::host_only:
                py::dict_set(out, key, flag_object(r.mapping == how::subdomains ? !c.host_only : c.host_only, textual));
                break;
            case field::http_only: py::dict_set(out, key, flag_object(c.http_only, textual)); break;
            case field::secure: py::dict_set(out, key, flag_object(c.secure, textual)); break;
            case field::same_site:
                py::dict_set(out, key,
                             r.mapping == how::same_site_lower ? same_site_lower_names[c.same_site]
                                                               : same_site_title_names[c.same_site]);
                break;
            case field::own:
                if (saved) {
                    if (ref v = py::dict_get(saved, key)) py::dict_set(out, key, v);
                }
                break;
        }
    }
}

ref normalize_record(format fmt, handle record, place at, handle shape) {
    if (!PyDict_Check(record.get())) {
        ref got = py::type_name(record);
        py::raise(PyExc_ValueError, py::format("cookie %s %zd: expected a dict, got %S", at.unit, at.number, got.get()));
    }
    refuse_foreign_expiry(fmt, record, at);
    cookie c = read_record(fmt, record, at);
    ref out = ref::steal(PyDict_Copy(shape.get()));
    write_record(playwright, c, nullptr, out, false);
    // Every field the format does not read stays, after the converted ones
    // (a URL beside a domain is not read).
    if (PyDict_GET_SIZE(record.get()) == c.consumed) return out;
    // A snapshot of the items: a key's own __eq__ or __hash__ may change the record.
    ref items = ref::steal(PyDict_Items(record.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        handle item = PyList_GET_ITEM(items.get(), i);
        handle key = PyTuple_GET_ITEM(item.get(), 0);
        if (reads_key(fmt, key) && (c.from_url || !is_key(key, n_url))) continue;
        if (py::dict_contains(out, key)) continue;
        py::dict_set(out, key, PyTuple_GET_ITEM(item.get(), 1));
    }
    return out;
}

}  // namespace

format format_named(handle name, bool for_export) {
    if (!PyUnicode_Check(name.get())) {
        ref got = py::type_name(name);
        py::raise(PyExc_TypeError, py::format("format must be a str, not %S", got.get()));
    }
    for (std::size_t i = 0; i < std::size(format_names); ++i) {
        if (for_export && static_cast<format>(i) == extension) continue;
        if (PyUnicode_CompareWithASCIIString(name.get(), format_names[i]) == 0) return static_cast<format>(i);
    }
    py::raise(PyExc_ValueError,
              py::format(for_export ? "unknown cookie format %R: expected playwright, storage_state, selenium, cdp or "
                                      "netscape"
                                    : "unknown cookie format %R: expected playwright, storage_state, selenium, cdp, "
                                      "netscape or extension",
                         name.get()));
}

ref normalize(handle record, Py_ssize_t index) {
    place at{"record", index};
    format fmt = PyDict_Check(record.get()) ? recognise(record) : playwright;
    return normalize_record(fmt, record, at, shape_of(playwright));
}

normalizer::normalizer(format shape, bool recognising)
    : shape_(shape), recognising_(recognising), out_shape_(shape_of(playwright)) {}

ref normalizer::operator()(handle record, Py_ssize_t index) const {
    format fmt = shape_;
    if (recognising_ && PyDict_Check(record.get())) fmt = recognise(record);
    return normalize_record(fmt, record, place{"record", index}, out_shape_);
}


// One normalised record per cookie line; comments and blank lines skipped.
ref parse_netscape(handle text) {
    std::string_view all = utf8_of(text, place{"line", 1}, "domain");
    ref records = py::new_list();
    std::span<const rule> columns = rows(netscape);
    // The HttpOnly prefix row is no column, and the last row.
    const std::size_t count = columns.size() - 1;
    ref shape = shape_of(playwright);
    Py_ssize_t number = 0;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool http_only = line.starts_with(http_only_prefix);
        if (http_only) line.remove_prefix(std::strlen(http_only_prefix));
        if (!http_only && (line.starts_with("#") || line.find_first_not_of(" \t") == std::string_view::npos)) {
            continue;
        }
        place at{"line", number};
        std::string_view cells[8];
        std::size_t column = 0, from = 0;
        while (true) {
            std::size_t tab = line.find('\t', from);
            if (column == count) refuse(at, "value", "more than seven TAB-separated fields");
            cells[column++] = line.substr(from, tab == std::string_view::npos ? line.size() - from : tab - from);
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        if (column < count) refuse(at, columns[column].key.text(), "missing (seven TAB-separated fields)");
        auto cell = [&](const rule& r, std::size_t i) -> ref {
            if (i >= count) return {};
            // The flags' two texts are shared objects; anything else is read as given.
            if (r.mapping == how::flag || r.mapping == how::subdomains) {
                if (cells[i] == "TRUE") return ref::borrow(n_TRUE.get());
                if (cells[i] == "FALSE") return ref::borrow(n_FALSE.get());
            }
            return py::str(cells[i].data(), static_cast<Py_ssize_t>(cells[i].size()));
        };
        cookie c = read_fields(netscape, cell, at, true);
        c.http_only = http_only;
        ref out = ref::steal(PyDict_Copy(shape.get()));
        write_record(playwright, c, nullptr, out, false);
        py::list_append(records, out);
    }
    return records;
}

converter::converter(format target) : target_(target), shape_(target == netscape ? ref{} : shape_of(target)) {}

namespace {

// The cookie of a saved record, unless it is none or has expired by `now`.
bool read_saved(handle saved, const double* now, cookie& c) {
    ref failure = py::catch_family(PyExc_ValueError, [&] {
        if (!PyDict_Check(saved.get())) py::raise(PyExc_ValueError, "not a dict");
        format shape = recognise(saved);
        refuse_foreign_expiry(shape, saved, place{"record", 0});
        c = read_record(shape, saved, place{"record", 0});
    });
    return !failure && (now == nullptr || c.session || c.expires > *now);
}

void append_utf8(std::string& text, handle str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size);
    if (utf8 == nullptr) py::throw_error();
    text.append(utf8, static_cast<std::size_t>(size));
}

// One cookies.txt line, column by column as the rows say.
void append_netscape_line(const cookie& c, std::string& text) {
    if (c.http_only) text += http_only_prefix;
    bool first = true;
    for (const rule& r : rows(netscape)) {
        if (r.mapping == how::http_only_prefix) continue;
        if (!first) text += '\t';
        first = false;
        switch (r.what) {
            case field::name: append_utf8(text, c.name); break;
            case field::value: append_utf8(text, c.value); break;
            case field::path: append_utf8(text, c.path); break;
            case field::domain: append_utf8(text, dotted(c)); break;
            case field::host_only:
                text += (r.mapping == how::subdomains ? !c.host_only : c.host_only) ? "TRUE" : "FALSE";
                break;
            case field::secure: text += c.secure ? "TRUE" : "FALSE"; break;
            case field::http_only: text += c.http_only ? "TRUE" : "FALSE"; break;
            case field::expiry: {
                if (c.session) {
                    text += r.session == session_is::zero ? "0" : "";
                    break;
                }
                char digits[32];
                int size = std::snprintf(digits, sizeof digits, "%.0f", std::floor(c.expires));
                text.append(digits, static_cast<std::size_t>(size));
                break;
            }
            default: break;
        }
    }
}

}  // namespace

ref converter::operator()(handle saved, const double* now) const {
    cookie c;
    if (!read_saved(saved, now, c)) return {};
    if (target_ == netscape) {
        std::string line;
        append_netscape_line(c, line);
        return py::str(line.data(), static_cast<Py_ssize_t>(line.size()));
    }
    ref out = ref::steal(PyDict_Copy(shape_.get()));
    write_record(target_, c, saved, out, false);
    return out;
}

bool converter::append_line(handle saved, const double* now, std::string& text) const {
    cookie c;
    if (!read_saved(saved, now, c)) return false;
    append_netscape_line(c, text);
    text += '\n';
    return true;
}

namespace {
thread_local save_failure* innermost = nullptr;
}  // namespace

save_failure::save_failure(handle vault) : vault_(vault), outer_(innermost) { innermost = this; }
save_failure::~save_failure() { innermost = outer_; }

void save_failure::report(handle vault, handle failure) {
    for (save_failure* holder = innermost; holder != nullptr; holder = holder->outer_) {
        if (holder->vault_.is(vault)) {
            if (!holder->failure_) holder->failure_ = ref::borrow(failure);
            return;
        }
    }
}

}  // namespace vault::cookie_formats
