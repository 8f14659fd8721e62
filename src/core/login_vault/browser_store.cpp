// The browser's own cookie store inside user_data_dir: Chromium's cookie
// database, read through the interpreter's sqlite3 from a private copy, for
// the columns that say whose a cookie is and how long it lasts (never the
// values).
#include "login_vault/session.hpp"

#include "native/fs/foreign_files.hpp"

namespace vault::session {
namespace {

using py::ref;

constinit py::name n_Default{"Default"}, n_Network{"Network"}, n_Cookies{"Cookies"}, n_connect{"connect"},
    n_execute{"execute"}, n_fetchall{"fetchall"}, n_close{"close"}, n_Error{"Error"}, n_lower{"lower"},
    n_state{"state"}, n_path{"path"}, n_records{"records"}, n_reason{"reason"}, n_read{"read"}, n_absent{"absent"},
    n_unreadable{"unreadable"};

constexpr const char* cookie_columns =
    "SELECT host_key, name, path, expires_utc, has_expires, is_persistent FROM cookies";

// Chromium counts microseconds from 1601-01-01 UTC.
constexpr double seconds_from_1601_to_1970 = 11644473600.0;

// `connection.close()` on every path; an exception already on its way
// stays the one that propagates.
class connection_closer {
public:
    explicit connection_closer(py::handle connection) : connection_(connection) {}
    connection_closer(const connection_closer&) = delete;
    connection_closer& operator=(const connection_closer&) = delete;
    ~connection_closer() {
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* result = PyObject_CallMethodNoArgs(connection_.get(), n_close.get());
        Py_XDECREF(result);
        if (pending != nullptr) {
            PyErr_Clear();
            PyErr_SetRaisedException(pending);
        } else if (result == nullptr) {
            // Nothing the caller could act on: the copy is removed next.
            PyErr_Clear();
        }
    }

private:
    py::handle connection_;
};

bool is_int(py::handle o) { return PyLong_Check(o.get()) && !PyBool_Check(o.get()); }

// One row, or false when it holds what no cookie database of Chromium holds.
bool cookie_of_row(py::handle row, cookie& out, bool& session) {
    if (!PyTuple_Check(row.get()) || PyTuple_GET_SIZE(row.get()) != 6) return false;
    py::handle host = PyTuple_GET_ITEM(row.get(), 0), name = PyTuple_GET_ITEM(row.get(), 1),
               path = PyTuple_GET_ITEM(row.get(), 2), expires = PyTuple_GET_ITEM(row.get(), 3),
               persistent = PyTuple_GET_ITEM(row.get(), 5);
    if (!PyUnicode_Check(host.get()) || !PyUnicode_Check(name.get()) || !PyUnicode_Check(path.get()) ||
        !is_int(expires) || !is_int(persistent)) {
        return false;
    }
    bool had_dot = false;
    out.domain = bare_domain(host, had_dot);
    out.host_only = !had_dot;
    out.name = ref::borrow(name);
    out.path = ref::borrow(path);
    session = py::truthy(persistent) == false;
    out.session = session;
    if (!session) {
        double micro = PyLong_AsDouble(expires.get());
        if (micro == -1.0 && PyErr_Occurred()) py::throw_error();
        out.expires = micro / 1e6 - seconds_from_1601_to_1970;
    }
    return true;
}

}  // namespace

ref bare_domain(py::handle domain, bool& had_dot) {
    had_dot = PyUnicode_GET_LENGTH(domain.get()) > 0 && PyUnicode_READ_CHAR(domain.get(), 0) == '.';
    ref bare = had_dot ? ref::steal(PyUnicode_Substring(domain.get(), 1, PyUnicode_GET_LENGTH(domain.get())))
                       : ref::borrow(domain);
    return py::call_method(bare, n_lower);
}

ref source::record() const {
    ref out = py::new_dict();
    py::handle state = found == outcome::read ? n_read.get() : found == outcome::absent ? n_absent.get()
                                                                                        : n_unreadable.get();
    py::dict_set(out, n_state, state);
    py::dict_set(out, n_path, path ? path.get() : Py_None);
    py::dict_set(out, n_records, py::from_ssize(records));
    py::dict_set(out, n_reason, reason ? reason.get() : Py_None);
    return out;
}

source read_browser_store(py::handle self, const std::function<bool()>& with_session) {
    source out;
    ref profile_dir = py::getattr(self, n_profile_dir);
    ref default_dir = py::truediv(py::getattr(self, n_user_data_dir), n_Default);
    // Where the store lies moved between Chromium releases; Debian's 156
    // still keeps it at the older place.
    ref candidates[] = {py::truediv(py::truediv(default_dir, n_Network), n_Cookies),
                        py::truediv(default_dir, n_Cookies)};
    fs::database_copy copy;
    for (ref& candidate : candidates) {
        fs::foreign_read found = copy.take(candidate, profile_dir);
        if (found.found == fs::foreign_read::outcome::absent) continue;
        out.path = py::to_str(candidate);
        if (found.found == fs::foreign_read::outcome::unreadable) {
            out.found = source::outcome::unreadable;
            out.reason = std::move(found.reason);
            return out;
        }
        break;
    }
    if (!out.path) return out;

    ref sqlite3 = py::import_module("sqlite3");
    ref rows;
    ref failure = py::catch_family(py::getattr(sqlite3, n_Error).get(), [&] {
        ref connection = py::call_method(sqlite3, n_connect, copy.path());
        connection_closer closer(connection);
        rows = py::call_method(py::call_method(connection, n_execute, py::str(cookie_columns)), n_fetchall);
    });
    if (failure) {
        out.found = source::outcome::unreadable;
        out.reason = py::to_str(failure);
        return out;
    }
    out.found = source::outcome::read;
    if (!PyList_Check(rows.get())) py::expect_exact(rows, &PyList_Type);
    out.records = PyList_GET_SIZE(rows.get());
    out.cookies.reserve(static_cast<std::size_t>(out.records));
    int session_counts = -1;  // not asked yet
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        cookie c;
        bool session = false;
        if (!cookie_of_row(PyList_GET_ITEM(rows.get(), i), c, session)) {
            ++out.unrecognised;
            continue;
        }
        if (session) {
            if (session_counts < 0) session_counts = with_session() ? 1 : 0;
            if (session_counts == 0) continue;
        }
        out.cookies.push_back(std::move(c));
    }
    return out;
}

}  // namespace vault::session
