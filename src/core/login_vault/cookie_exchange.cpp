// LoginVault: the saved cookies handed to a tool in its own shape
// (export_cookies, cookie_jar) and taken from one (import_cookies). The
// shapes themselves are cookie_formats.cpp's.
#include "login_vault/cookie_formats.hpp"
#include "login_vault/vault.hpp"

#include "native/fs/files.hpp"

#include <string>

namespace vault {
namespace {

using py::handle;
using py::ref;
using cookie_formats::format;

constinit py::name n_cookies{"cookies"}, n_origins{"origins"}, n_save_cookies{"save_cookies"},
    n_http_cookiejar{"http.cookiejar"}, n_CookieJar{"CookieJar"}, n_Cookie{"Cookie"},
    n_DefaultCookiePolicy{"DefaultCookiePolicy"}, n_DomainStrictNonDomain{"DomainStrictNonDomain"},
    n_strict_ns_domain{"strict_ns_domain"}, n_set_cookie{"set_cookie"}, n_name_key{"name"}, n_value{"value"},
    n_domain{"domain"}, n_path{"path"}, n_expires{"expires"}, n_secure{"secure"}, n_http_only{"httpOnly"},
    n_same_site{"sameSite"}, n_HttpOnly{"HttpOnly"}, n_SameSite{"SameSite"}, n_lower{"lower"},
    n_version{"version"}, n_port{"port"}, n_port_specified{"port_specified"},
    n_domain_specified{"domain_specified"}, n_domain_initial_dot{"domain_initial_dot"},
    n_path_specified{"path_specified"}, n_discard{"discard"}, n_comment{"comment"}, n_comment_url{"comment_url"},
    n_rest{"rest"}, n_rfc2109{"rfc2109"};

void require_bool(handle value, const char* param) {
    if (!PyBool_Check(value.get())) {
        ref got = py::type_name(value);
        py::raise(PyExc_TypeError, py::format("%s must be a bool, not %S", param, got.get()));
    }
}

// The records of cookies.json as saved; none without the file. A file that
// cannot be read or is not such a record raises ValueError, its cause the
// failure (unlike load_cookies, which logs it and gives an empty list).
ref saved_records(handle self) {
    ref cookies_file = py::getattr(self, n_cookies_file);
    if (!fs::exists(cookies_file)) return py::new_list();
    ref records;
    ref failure = py::catch_exception([&] {
        ref data = py::call_method(py::global(n_json), n_loads, fs::read_text(cookies_file));
        if (!PyDict_Check(data.get())) py::raise(PyExc_ValueError, "the file holds no JSON object");
        records = py::dict_get(data, n_cookies);
        if (!records || !PyList_CheckExact(records.get())) py::raise(PyExc_ValueError, "its 'cookies' is no list");
    });
    if (!failure) return records;
    ref name = py::getattr(self, n_name);
    ref error = ref::steal(PyObject_CallOneArg(
        PyExc_ValueError, py::format("cookies.json of %S cannot be read: %S", name.get(), failure.get()).get()));
    PyException_SetCause(error.get(), failure.release());
    PyErr_SetRaisedException(error.release());
    py::throw_error();
}

ref export_cookies(const py::args& a) {
    py::handle self = a.self(), format_name = a[1], include_expired = a[2];
    format target = cookie_formats::format_named(format_name, true);
    require_bool(include_expired, "include_expired");
    ref records = saved_records(self);
    double now = PyFloat_AsDouble(py::call_method(py::global(n_time), n_time).get());
    if (now == -1.0 && PyErr_Occurred()) py::throw_error();
    cookie_formats::converter convert(target);
    const double* expired_by = include_expired.is(Py_True) ? nullptr : &now;
    // The list may change under a record's own conversion (a str subclass
    // can run code): read it by index, bounds checked each time.
    if (target == format::netscape) {
        std::string text = cookie_formats::netscape_header;
        text += '\n';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
            convert.append_line(ref::borrow(PyList_GET_ITEM(records.get(), i)), expired_by, text);
        }
        return py::str(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    ref out = py::new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
        ref record = ref::borrow(PyList_GET_ITEM(records.get(), i));
        if (ref converted = convert(record, expired_by)) py::list_append(out, converted);
    }
    if (target != format::storage_state) return out;
    ref state = py::new_dict();
    py::dict_set(state, n_cookies, out);
    py::dict_set(state, n_origins, py::new_list());
    return state;
}

const py::declare export_cookies_declaration{{
    .owner = "LoginVault",
    .name = "export_cookies",
    .params = {py::self_param,
               {"format", "str", py::accept::str, py::default_value::playwright},
               {"include_expired", "bool", py::accept::any, py::default_value::false_}},
    .returns = "List[Dict[str, Any]] | Dict[str, Any] | str",
    .doc = "The saved cookies in the shape one tool takes.\n"
           "\n"
           "Args:\n"
           "    format: \"playwright\" (a list for BrowserContext.add_cookies),\n"
           "        \"storage_state\" ({\"cookies\": [...], \"origins\": []}), \"selenium\"\n"
           "        (a list for WebDriver's add_cookie), \"cdp\" (a list of\n"
           "        Network.CookieParam for Network.setCookies) or \"netscape\" (the\n"
           "        text of a cookies.txt).\n"
           "    include_expired: keep the cookies whose expiry has passed.\n"
           "\n"
           "Saved records that are not cookies are left out. Raises ValueError\n"
           "when cookies.json cannot be read; without one the result is empty.",
    .body = export_cookies,
}};

// The records of `data` in Playwright's shape, all checked before any is
// kept.
ref normalised_records(handle data, handle format_name) {
    bool given = !format_name.is_none();
    format shape = given ? cookie_formats::format_named(format_name, false) : format::playwright;
    if (!given) {
        if (PyBytes_Check(data.get()) || PyByteArray_Check(data.get())) {
            py::raise(PyExc_TypeError, "import_cookies() takes cookies.txt as str, not bytes: decode it first");
        }
        if (PyUnicode_Check(data.get())) shape = format::netscape;
        if (PyDict_Check(data.get())) shape = format::storage_state;
    }
    if (shape == format::netscape) {
        if (!PyUnicode_Check(data.get())) {
            ref got = py::type_name(data);
            py::raise(PyExc_TypeError, py::format("netscape cookies must be the text of a cookies.txt, not %S",
                                                  got.get()));
        }
        return cookie_formats::parse_netscape(data);
    }
    handle list = data;
    ref cookies;
    if (shape == format::storage_state) {
        if (!PyDict_Check(data.get())) {
            ref got = py::type_name(data);
            py::raise(PyExc_TypeError, py::format("a storage state must be a dict, not %S", got.get()));
        }
        cookies = py::dict_get(data, n_cookies);
        if (!cookies || !PyList_Check(cookies.get())) {
            py::raise(PyExc_ValueError, "storage state, field 'cookies': expected a list of cookie records");
        }
        list = cookies;
    } else if (!PyList_Check(data.get())) {
        ref got = py::type_name(data);
        py::raise(PyExc_TypeError,
                  py::format("cookies must be a list of records, a storage-state dict or cookies.txt text, not %S",
                             got.get()));
    }
    cookie_formats::normalizer normalize(shape, !given);
    ref records = py::new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        ref record = ref::borrow(PyList_GET_ITEM(list.get(), i));
        py::list_append(records, normalize(record, i));
    }
    return records;
}

ref import_cookies(const py::args& a) {
    py::handle self = a.self(), data = a[1], format_name = a[2];
    ref records = normalised_records(data, format_name);
    cookie_formats::save_failure failure(self);
    py::call_method(self, n_save_cookies, records);
    if (ref logged = failure.take()) py::reraise(std::move(logged));
    return py::from_ssize(PyList_GET_SIZE(records.get()));
}

const py::declare import_cookies_declaration{{
    .owner = "LoginVault",
    .name = "import_cookies",
    .params = {py::self_param,
               {"data", "List[Dict[str, Any]] | Dict[str, Any] | str"},
               {"format", "Optional[str]", py::accept::str_or_none, py::default_value::none}},
    .returns = "int",
    .doc = "Save cookies given in any tool's shape, as save_cookies does.\n"
           "\n"
           "Args:\n"
           "    data: a list of records (Playwright, Selenium, CDP or a browser\n"
           "        extension's export, recognised record by record), a storage\n"
           "        state dict, or the text of a cookies.txt.\n"
           "    format: the shape of data when it is not to be recognised:\n"
           "        \"playwright\", \"storage_state\", \"selenium\", \"cdp\",\n"
           "        \"netscape\" or \"extension\".\n"
           "\n"
           "Each record is saved in Playwright's shape with every field it has\n"
           "beyond those, expired ones included. Returns the number saved.\n"
           "Raises ValueError naming the record (the line of a cookies.txt) and\n"
           "the field where one is not a cookie, before anything is written, and\n"
           "the OSError of a write that failed.",
    .body = import_cookies,
}};

// An http.cookiejar.Cookie of a normalised record, as the jar itself keeps
// one: a host-only cookie without a specified domain (a dotless host
// takes ".local", as http.cookiejar's effective host name does), a domain
// cookie with its dot.
ref jar_cookie(handle cookie_cls, handle record) {
    ref domain = py::call_method(py::dict_get(record, n_domain), n_lower);
    py::expect_exact(domain, &PyUnicode_Type);
    if (PyUnicode_GET_LENGTH(domain.get()) == 0) py::raise(PyExc_ValueError, "empty cookie domain");
    bool host_only = PyUnicode_READ_CHAR(domain.get(), 0) != '.';
    if (host_only && PyUnicode_FindChar(domain.get(), '.', 0, PyUnicode_GET_LENGTH(domain.get()), 1) < 0) {
        domain = py::format("%U.local", domain.get());
    }
    ref expires_value = py::dict_get(record, n_expires);
    bool session = PyFloat_AS_DOUBLE(expires_value.get()) == -1;
    ref expires = session ? py::none() : ref::steal(PyNumber_Long(expires_value.get()));
    ref rest = py::new_dict();
    if (py::truthy(py::dict_get(record, n_http_only))) py::dict_set(rest, n_HttpOnly, py::none());
    py::dict_set(rest, n_SameSite, py::dict_get(record, n_same_site));
    ref kwnames = py::kwnames({&n_version, &n_name_key, &n_value, &n_port, &n_port_specified, &n_domain,
                               &n_domain_specified, &n_domain_initial_dot, &n_path, &n_path_specified, &n_secure,
                               &n_expires, &n_discard, &n_comment, &n_comment_url, &n_rest, &n_rfc2109});
    ref zero = py::from_ssize(0), none = py::none(), no = py::boolean(false), yes = py::boolean(true);
    ref specified = py::boolean(!host_only);
    return py::call_kw(cookie_cls, kwnames, zero, py::dict_get(record, n_name_key), py::dict_get(record, n_value),
                       none, no, domain, specified, specified, py::dict_get(record, n_path), yes,
                       py::dict_get(record, n_secure), expires, py::boolean(session), none, none, rest, no);
}

ref cookie_jar(const py::args& a) {
    py::handle self = a.self();
    ref records = saved_records(self);
    ref module = py::import_module(n_http_cookiejar.text());
    ref policy_cls = py::getattr(module, n_DefaultCookiePolicy);
    // Netscape's rule for a cookie set without a Domain attribute: its own
    // host only, where the default policy also sends it to subdomains.
    ref policy = py::call_kw(policy_cls, py::kwnames({&n_strict_ns_domain}),
                             py::getattr(policy_cls, n_DomainStrictNonDomain));
    ref jar = py::call(py::getattr(module, n_CookieJar), policy);
    ref cookie_cls = py::getattr(module, n_Cookie);
    double now = PyFloat_AsDouble(py::call_method(py::global(n_time), n_time).get());
    if (now == -1.0 && PyErr_Occurred()) py::throw_error();
    cookie_formats::converter convert(format::playwright);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
        ref saved = ref::borrow(PyList_GET_ITEM(records.get(), i));
        ref record = convert(saved, &now);
        if (record) py::call_method(jar, n_set_cookie, jar_cookie(cookie_cls, record));
    }
    return jar;
}

const py::declare cookie_jar_declaration{{
    .owner = "LoginVault",
    .name = "cookie_jar",
    .params = {py::self_param},
    .returns = "Any",
    .doc = "The saved, unexpired cookies as an http.cookiejar.CookieJar.\n"
           "\n"
           "Its policy sends a host-only cookie to its own host only, so\n"
           "urllib's HTTPCookieProcessor can use it as it is.",
    .body = cookie_jar,
}};

}  // namespace
}  // namespace vault
