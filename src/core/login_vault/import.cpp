// LoginVaultManager.import_profile: a profile made from an archive that
// export_profile wrote. Nothing in the archive is trusted: every member is
// checked (archive_rules) before it is written, the stream is counted as it
// is decompressed (archive_stream) and read to its end, and the profile is
// built in a temporary beside the profiles and put in place in one rename,
// or swapped with the profile it replaces.
#include "login_vault/archive_rules.hpp"
#include "login_vault/archive_stream.hpp"
#include "login_vault/swap.hpp"
#include "login_vault/temporaries.hpp"
#include "login_vault/upkeep.hpp"
#include "login_vault/vault.hpp"

#include "native/fs/files.hpp"
#include "native/fs/tree_writer.hpp"
#include "native/json/file_text.hpp"
#include "native/py/errors.hpp"

#include <optional>
#include <string>

namespace vault {
namespace {

using py::ref;
using py::handle;

// The archive is refused: ValueError "Invalid profile archive: {reason}".
struct refused {
    std::string reason;
};

// A ValueError for the caller that is no fault of the archive's.
struct caller_error {
    ref message;
};

constexpr Py_ssize_t chunk_size = 1024 * 1024;
// How much tarfile reads from the stream at a time.
constexpr Py_ssize_t stream_buffer = 256 * 1024;

constinit py::name n_open{"open"}, n_GzipFile{"GzipFile"}, n_fileobj{"fileobj"},
    n_mode{"mode"}, n_bufsize{"bufsize"}, n_encoding{"encoding"}, n_errors{"errors"}, n_next{"next"},
    n_extractfile{"extractfile"}, n_read{"read"}, n_close{"close"}, n_type{"type"}, n_size{"size"},
    n_sparse{"sparse"}, n_TarError{"TarError"}, n_BadGzipFile{"BadGzipFile"}, n_error{"error"},
    n_is_in_use{"is_in_use"}, n_parent{"parent"},
    n_format{"format"}, n_format_version{"format_version"}, n_version{"version"}, n_exported_at{"exported_at"},
    n_join{"join"};

// -- the archive, as tarfile reads it ----------------------------------------------------

// The modules and exception classes of one import, imported at call time.
struct readers {
    ref io = py::import_module("io"), gzip = py::import_module("gzip"), tarfile = py::import_module("tarfile"),
        zlib = py::import_module("zlib");
    ref archive_faults = build_faults();

    ref build_faults() {
        // What tarfile, gzip and zlib raise for bad data; a UnicodeDecodeError
        // or a JSONDecodeError (a ValueError) for a manifest that is no JSON
        // text; EOFError for a stream cut short.
        return ref::steal(PyTuple_Pack(5, py::getattr(tarfile, n_TarError).get(), py::getattr(gzip, n_BadGzipFile).get(),
                                       py::getattr(zlib, n_error).get(), PyExc_EOFError, PyExc_ValueError));
    }
};

// Runs a step that reads the archive; what it raises for bad data becomes a
// refusal, anything else (an OSError of reading the file, Ctrl-C) goes on.
template <class F>
auto reading(const readers& r, handle stream, F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const py::error_already_set&) {
        if (const char* passed = archive::limit_passed(stream)) {
            if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
                throw refused{passed};
            }
            throw;
        }
        if (!PyErr_ExceptionMatches(r.archive_faults.get())) throw;
        ref exc = ref::steal(PyErr_GetRaisedException());
        std::string reason;
        if (PyErr_GivenExceptionMatches(exc.get(), PyExc_EOFError)) {
            reason = "truncated stream";
        } else {
            ref text = py::to_str(exc);
            const char* utf8 = PyUnicode_AsUTF8(text.get());
            if (utf8 == nullptr) py::throw_error();
            reason = *utf8 ? utf8 : PyUnicode_AsUTF8(py::type_name(exc).get());
        }
        throw refused{reason};
    }
}

std::string utf8_of(handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) py::throw_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// One member's header as the rules see it.
archive::member_type type_of(handle info) {
    if (!py::getattr(info, n_sparse).is_none()) return archive::member_type::other;
    ref type = py::getattr(info, n_type);
    if (!PyBytes_Check(type.get()) || PyBytes_GET_SIZE(type.get()) != 1) return archive::member_type::other;
    switch (PyBytes_AS_STRING(type.get())[0]) {
        case '0':
        case '\0': return archive::member_type::file;
        case '5': return archive::member_type::directory;
        default: return archive::member_type::other;
    }
}

std::uint64_t size_of(handle info) {
    ref size = py::getattr(info, n_size);
    unsigned long long n = PyLong_AsUnsignedLongLong(size.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw refused{"member size out of range"};
    }
    return n;
}

struct archive_reader {
    const readers& r;
    ref raw, gz, stream, tar;
    archive::layout_check check;

    archive_reader(const readers& modules, handle path, std::uint64_t max_bytes) : r(modules), check(max_bytes) {
        raw = py::call_method(r.io, n_open, path, py::str("rb"));
        ref kw = py::kwnames({&n_fileobj, &n_mode});
        gz = py::call_kw(py::getattr(r.gzip, n_GzipFile), kw, raw, py::str("rb"));
        stream = archive::counted_stream(gz, max_bytes);
        ref open_kw = py::kwnames({&n_fileobj, &n_mode, &n_bufsize, &n_encoding, &n_errors});
        archive::begin_header(stream);
        tar = reading(r, stream, [&] {
            return py::call_kw(py::getattr(r.tarfile, n_open), open_kw, py::none(), stream, py::str("r|"),
                               py::from_ssize(stream_buffer), py::str("utf-8"), py::str("surrogateescape"));
        });
        archive::end_header(stream);
    }

    ~archive_reader() {
        // Closing reads nothing; what it might raise is of no interest once
        // the import is over, and an exception in flight stays as it was.
        PyObject* pending = PyErr_GetRaisedException();
        for (handle h : {handle(tar), handle(gz), handle(raw)}) {
            if (h) {
                PyObject* done = PyObject_CallMethodNoArgs(h.get(), n_close.get());
                if (done == nullptr) PyErr_Clear();
                Py_XDECREF(done);
            }
        }
        PyErr_SetRaisedException(pending);
    }

    // The next member's header, checked; none at the end of the archive.
    struct next_member {
        ref info, name;
        archive::member_type type;
        std::uint64_t size;
    };
    std::optional<next_member> next() {
        archive::begin_header(stream);
        ref info = reading(r, stream, [&] { return py::call_method(tar, n_next); });
        archive::end_header(stream);
        if (info.is_none()) return std::nullopt;
        next_member m{std::move(info), {}, archive::member_type::other, 0};
        m.name = py::getattr(m.info, n_name);
        if (!PyUnicode_Check(m.name.get())) throw refused{"member name is not text"};
        std::string name;
        if (py::catch_family(PyExc_UnicodeError, [&] { name = utf8_of(m.name); })) {
            throw refused{"member name is not UTF-8"};
        }
        m.type = type_of(m.info);
        m.size = size_of(m.info);
        if (std::string why = check.refusal({name, m.type, m.size}); !why.empty()) throw refused{why};
        return m;
    }

    // Hands the member's content to `sink` in chunks; a member cut short is
    // refused.
    template <class Sink>
    void content(const next_member& m, Sink&& sink) {
        ref file = reading(r, stream, [&] { return py::call_method(tar, n_extractfile, m.info); });
        ref size = py::from_ssize(chunk_size);
        std::uint64_t got = 0;
        for (;;) {
            ref chunk = reading(r, stream, [&] { return py::call_method(file, n_read, size); });
            if (!PyBytes_Check(chunk.get())) throw refused{"member content is not bytes"};
            if (PyBytes_GET_SIZE(chunk.get()) == 0) break;
            got += static_cast<std::uint64_t>(PyBytes_GET_SIZE(chunk.get()));
            sink(handle(chunk));
        }
        if (got != m.size) throw refused{"truncated member: " + archive::quoted(utf8_of(m.name))};
    }

    ref whole(const next_member& m) {
        ref parts = py::new_list();
        content(m, [&](handle chunk) { py::list_append(parts, chunk); });
        return py::call_method(ref::steal(PyBytes_FromStringAndSize("", 0)), n_join, parts);
    }

    // The stream to its end: the gzip trailer checks what came before it.
    void finish() {
        reading(r, stream, [&] {
            archive::drain(stream);
            return 0;
        });
    }
};

// -- the manifest ----------------------------------------------------------------------

ref json_object_of(handle content, const char* what) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    py::check(PyBytes_AsStringAndSize(content.get(), &bytes, &size));
    ref text = ref::steal_or_null(PyUnicode_DecodeUTF8(bytes, size, "strict"));
    if (!text) {
        PyErr_Clear();
        throw refused{std::string(what) + " is not UTF-8"};
    }
    ref value;
    if (py::catch_exception([&] { value = py::call_method(py::global(n_json), n_loads, text); })) {
        throw refused{std::string(what) + " is not JSON"};
    }
    if (!PyDict_CheckExact(value.get())) throw refused{std::string(what) + " is not a JSON object"};
    return value;
}

struct manifest {
    ref name;  // str
    ref pages = py::new_dict();  // display_name, login_url, detect_url: the non-empty ones
};

manifest read_manifest(handle values) {
    static constexpr const py::name* known[] = {&n_format, &n_format_version, &n_version, &n_name, &n_display_name,
                                               &n_login_url, &n_detect_url, &n_exported_at};
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(values.get(), &pos, &key, &value)) {
        bool is_known = false;
        for (const py::name* k : known) {
            is_known = is_known || (PyUnicode_Check(key) && PyUnicode_Compare(key, k->get()) == 0);
        }
        if (!is_known) throw refused{"unknown manifest key"};
    }
    ref format = py::dict_get(values, n_format);
    if (!format || !PyUnicode_CheckExact(format.get()) || PyUnicode_CompareWithASCIIString(format.get(), "nolvexa-profile") != 0) {
        throw refused{"not a nolvexa profile (manifest format)"};
    }
    ref version = py::dict_get(values, n_format_version);
    if (!version || !PyLong_CheckExact(version.get()) || PyLong_AsLong(version.get()) != 1) {
        PyErr_Clear();
        throw refused{"unsupported format_version"};
    }
    manifest m;
    for (const py::name* key_name : {&n_version, &n_name, &n_display_name, &n_login_url, &n_detect_url}) {
        ref v = py::dict_get(values, *key_name);
        if (v && !PyUnicode_CheckExact(v.get())) throw refused{std::string("manifest ") + key_name->text() + " is not a string"};
    }
    // A time: a text (export_profile's UTC time) or seconds since the epoch.
    ref exported = py::dict_get(values, n_exported_at);
    if (exported && !PyUnicode_CheckExact(exported.get()) && !PyFloat_CheckExact(exported.get()) &&
        !PyLong_CheckExact(exported.get())) {
        throw refused{"manifest exported_at is not a time"};
    }
    m.name = py::dict_get(values, n_name);
    if (!m.name || PyUnicode_GET_LENGTH(m.name.get()) == 0) throw refused{"manifest names no profile"};
    std::string name = utf8_of(m.name);
    if (name.front() == '.' || !upkeep::is_portable_part(name)) {
        throw refused{"manifest name is not a portable profile name: " + archive::quoted(name)};
    }
    for (const py::name* key_name : {&n_display_name, &n_login_url, &n_detect_url}) {
        ref v = py::dict_get(values, *key_name);
        if (v && PyUnicode_GET_LENGTH(v.get()) > 0) py::dict_set(m.pages, *key_name, v);
    }
    return m;
}

// -- the import -------------------------------------------------------------------------

std::uint64_t checked_max_bytes(handle value) {
    if (!PyLong_Check(value.get()) || PyBool_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "Argument 'max_bytes' has incorrect type (expected int, got %U)",
                     py::type_name(value).get());
        py::throw_error();
    }
    unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::throw_error();
        PyErr_Clear();
        if (py::check(PyObject_RichCompareBool(value.get(), py::from_ssize(0).get(), Py_LT))) {
            py::raise(PyExc_ValueError, "max_bytes must not be negative");
        }
        n = UINT64_MAX;
    }
    return n;
}

// os.fspath(path), which must be a str: the archive path is text on every
// platform.
ref checked_path(handle path) {
    ref text;
    if (!PyBytes_Check(path.get())) {
        text = ref::steal_or_null(PyOS_FSPath(path.get()));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::throw_error();
            PyErr_Clear();
        }
    }
    if (!text || !PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "Argument 'path' has incorrect type (expected str or os.PathLike, got %U)",
                     py::type_name(text ? handle(text) : path).get());
        py::throw_error();
    }
    return text;
}

bool in_use(handle profile) { return py::truthy(py::call_method(profile, n_is_in_use)); }

void warn_in_use(handle name) {
    py::log(py::warning, py::format("Profile not imported (%U): the browser is using it", name.get()));
}

ref exists_error(handle name) { return py::format("Profile already exists: %U", name.get()); }

// What the import does once the archive's manifest named the profile.
ref import_into(handle self, archive_reader& archive, handle path_text, handle name_arg, bool replace) {
    auto first = archive.next();
    if (!first) throw refused{"empty archive"};
    manifest source = read_manifest(json_object_of(archive.whole(*first), "manifest.json"));
    handle name = name_arg.is_none() ? handle(source.name) : name_arg;

    ref profile;
    if (auto failure = py::catch_family(PyExc_ValueError, [&] { profile = py::call_method(self, n_get_profile, name); })) {
        if (!name_arg.is_none()) throw caller_error{py::to_str(failure)};
        throw refused{"manifest name is not a valid profile name: " + archive::quoted(utf8_of(name))};
    }
    if (PyUnicode_READ_CHAR(name.get(), 0) == '.') {
        throw caller_error{py::format("Invalid profile name: %U", name.get())};
    }
    ref target = py::getattr(profile, n_profile_dir);
    ref root = py::getattr(target, n_parent);
    restore_interrupted_swaps(root);
    temporaries::sweep(root);
    const bool existed = fs::exists(target);
    if (existed && !replace) throw caller_error{exists_error(name)};
    if (existed && in_use(profile)) {
        warn_in_use(name);
        return py::none();
    }

    temporaries::profile_temporary temporary(root, "import");
    ref config_text;
    {
        fs::tree_writer writer(temporary.path());
        while (auto m = archive.next()) {
            if (m->type == archive::member_type::directory) {
                writer.make_directory(m->name);
            } else if (PyUnicode_CompareWithASCIIString(m->name.get(), "config.json") == 0) {
                config_text = archive.whole(*m);
            } else {
                writer.begin_file(m->name);
                archive.content(*m, [&](handle chunk) { writer.write(chunk); });
                writer.end_file();
            }
        }
        archive.finish();
        ref config = config_text ? json_object_of(config_text, "config.json") : py::new_dict();
        if (config_text || PyDict_GET_SIZE(source.pages.get()) > 0) {
            upkeep::copied_config(config, source.pages, source.name, name);
            std::string text = json::dumps_for_file(py::global(n_json), config, fs::text_mode_line_break());
            fs::write_text(py::truediv(temporary.path(), py::str("config.json")), text, fs::privacy::owner_only);
        }
    }
    temporary.make_durable();

    // The browser may have taken the profile meanwhile: asked again at the
    // last moment.
    if (fs::exists(target)) {
        if (!replace) throw caller_error{exists_error(name)};
        if (in_use(profile)) {
            warn_in_use(name);
            return py::none();
        }
        swap_in(root, temporary, target, name);
    } else {
        try {
            temporary.place(target);
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            throw caller_error{exists_error(name)};
        }
    }
    py::log(py::info, py::format("Imported profile: %U <- %U", name.get(), path_text.get()));
    return py::call_method(self, n_get_profile, name);
}

ref import_profile(const py::args& a) {
    handle self = a.self(), path = a[1], name = a[2];
    ref path_text = checked_path(path);
    const bool replace = py::truthy(a[3]);
    const std::uint64_t max_bytes = checked_max_bytes(a[4]);
    ref result;
    try {
        bool done = py::run_or_log(py::error, "Failed to import profile", [&] { return ref::borrow(path_text); }, [&] {
            readers r;
            archive_reader archive(r, path_text, max_bytes);
            result = import_into(self, archive, path_text, name, replace);
        });
        if (!done) return py::none();
    } catch (const refused& why) {
        ref message = py::format("Invalid profile archive: %s", why.reason.c_str());
        py::raise(PyExc_ValueError, message);
    } catch (const caller_error& e) {
        py::raise(PyExc_ValueError, e.message);
    }
    return result;
}

const py::declare import_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "import_profile",
    .params = {
        py::self_param,
        {.name = "path", .annotation = "str | os.PathLike[str]", .accepts = py::accept::any},
        {.name = "name", .annotation = "Optional[str]", .accepts = py::accept::str_or_none,
         .dflt = py::default_value::none},
        {.name = "replace", .annotation = "bool", .accepts = py::accept::any, .dflt = py::default_value::false_},
        {.name = "max_bytes", .annotation = "int", .accepts = py::accept::any,
         .dflt = py::default_value::four_gib},
    },
    .returns = "Optional[LoginVault]",
    .doc = "Make a profile from an archive that export_profile wrote.\n"
           "\n"
           "Every member is checked before anything is written: only the\n"
           "profile's own files and directories, no links or devices, names that\n"
           "every system writes alike, no member or decompressed stream larger\n"
           "than max_bytes, an intact gzip stream. A refused archive raises\n"
           "ValueError and writes nothing.\n"
           "\n"
           "Args:\n"
           "    path: The archive\n"
           "    name: Profile name (default: the name in the archive)\n"
           "    replace: Replace an existing profile of that name\n"
           "    max_bytes: Largest member and decompressed size accepted\n"
           "\n"
           "Returns:\n"
           "    LoginVault of the imported profile; None when the profile to\n"
           "    replace is in use or the import failed (logged)",
    .body = import_profile,
}};

}  // namespace
}  // namespace vault
