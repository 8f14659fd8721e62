// LoginVaultManager.export_profile: one portable archive of a profile (a
// gzip of a PAX tar, written through the interpreter's tarfile), which
// import_profile reads back on any platform.
#include "login_vault/upkeep.hpp"

#include "native/py/errors.hpp"

#include <exception>
#include <string>
#include <vector>

namespace vault {
namespace {

using py::ref;

constinit py::name n_is_in_use{"is_in_use"}, n_open{"open"}, n_GzipFile{"GzipFile"}, n_TarInfo{"TarInfo"},
    n_PAX_FORMAT{"PAX_FORMAT"}, n_DIRTYPE{"DIRTYPE"}, n_addfile{"addfile"}, n_close{"close"}, n_BytesIO{"BytesIO"},
    n_dumps{"dumps"}, n_encode{"encode"}, n_strftime{"strftime"}, n_gmtime{"gmtime"}, n_filename{"filename"},
    n_mode{"mode"}, n_compresslevel{"compresslevel"}, n_fileobj{"fileobj"}, n_mtime{"mtime"}, n_format{"format"},
    n_size{"size"}, n_type{"type"}, n_ensure_ascii{"ensure_ascii"}, n_indent{"indent"}, n_time_fn{"time"},
    n_format_version{"format_version"}, n_version{"version"}, n_exported_at{"exported_at"},
    n_fspath{"__fspath__"};

// The gzip level, fixed: the interpreter's default differs between releases.
constexpr int gzip_level = 6;
constexpr Py_ssize_t longest_manifest = 1024 * 1024;

// What the archive holds of a profile directory: its settings and cookies,
// and user_data without caches and lock files; names that an import would
// refuse are left out and remembered, for a warning each.
struct archive_rule {
    std::vector<std::string> refused;

    static bool leave_out(void* context, std::string_view relative, bool is_directory) {
        auto* rule = static_cast<archive_rule*>(context);
        if (upkeep::is_left_out_of_profile(relative, is_directory, true)) return true;
        if (upkeep::is_portable_member_name(relative)) return false;
        rule->refused.emplace_back(relative);
        return true;
    }
};

ref manifest_bytes(py::handle profile, py::handle name) {
    ref manifest = py::new_dict();
    py::dict_set(manifest, n_format, py::str("nolvexa-profile"));
    py::dict_set(manifest, n_format_version, py::from_ssize(1));
    py::dict_set(manifest, n_version, py::str(NOLVEXA_VERSION));
    py::dict_set(manifest, n_name, name);
    for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
        py::dict_set(manifest, *key, py::getattr(profile, *key));
    }
    ref time = py::global(n_time);
    ref now = py::call(py::getattr(time, n_gmtime));
    py::dict_set(manifest, n_exported_at, py::call(py::getattr(time, n_strftime), py::str("%Y-%m-%dT%H:%M:%SZ"), now));
    ref json = py::import_module("json");
    ref text = py::call_kw(py::getattr(json, n_dumps), py::kwnames({&n_ensure_ascii, &n_indent}), manifest,
                           py::boolean(false), py::from_ssize(2));
    ref bytes = py::call_method(text, n_encode, py::str("utf-8"));
    if (PyBytes_GET_SIZE(bytes.get()) > longest_manifest) {
        py::raise(PyExc_ValueError, "the profile's manifest would pass 1 MiB");
    }
    return bytes;
}

ref member(py::handle tarfile, py::handle name, double mtime, long mode) {
    ref info = py::call(py::getattr(tarfile, n_TarInfo), name);
    py::setattr(info, n_mtime, py::from_double(mtime));
    py::setattr(info, n_mode, ref::steal(PyLong_FromLong(mode)));
    return info;
}

bool refused_in_use(py::handle profile, py::handle name) {
    if (!py::truthy(py::call_method(profile, n_is_in_use))) return false;
    py::log(py::warning, py::format("Profile not exported (%S): the browser is using it", name.get()));
    return true;
}

// Closes the gzip stream of an archive that failed, while its file is still
// open (its temporary is discarded anyway): left to the collector, it
// would flush into the closed file and print "Exception ignored". The
// failure in flight stays the caller's.
struct closes_on_failure {
    py::handle gz;
    ~closes_on_failure() {
        if (!gz || std::uncaught_exceptions() == 0) return;
        ref in_flight = ref::steal_or_null(PyErr_GetRaisedException());
        ref closed = ref::steal_or_null(PyObject_CallMethodNoArgs(gz.get(), n_close.get()));
        PyErr_Clear();
        if (in_flight) PyErr_SetRaisedException(in_flight.release());
    }
};

// The archive, streamed into `archive`'s temporary and put in place; false
// where the browser took the profile meanwhile (nothing then changes).
bool write_archive(py::handle profile, py::handle name, py::handle archive) {
    ref tarfile = py::import_module("tarfile");
    ref gzip = py::import_module("gzip");
    fs::streamed_file out(archive, fs::privacy::owner_only);
    ref now = py::call(py::getattr(py::global(n_time), n_time_fn));
    ref gz = py::call_kw(py::getattr(gzip, n_GzipFile),
                         py::kwnames({&n_filename, &n_mode, &n_compresslevel, &n_fileobj, &n_mtime}), py::str(""),
                         py::str("wb"), py::from_ssize(gzip_level), out.file(), py::from_ssize(0));
    closes_on_failure guard{gz};
    ref tar = py::call_kw(py::getattr(tarfile, n_open), py::kwnames({&n_fileobj, &n_mode, &n_format}), gz,
                          py::str("w"), py::getattr(tarfile, n_PAX_FORMAT));
    ref add = py::getattr(tar, n_addfile);

    ref manifest = manifest_bytes(profile, name);
    ref info = member(tarfile, py::str("manifest.json"), PyFloat_AsDouble(now.get()), 0600);
    py::setattr(info, n_size, py::from_ssize(PyBytes_GET_SIZE(manifest.get())));
    py::call(add, info, py::call(py::getattr(py::import_module("io"), n_BytesIO), manifest));

    archive_rule rule;
    fs::kept_tree_walk walk(py::getattr(profile, n_profile_dir), fs::tree_rule{&archive_rule::leave_out, &rule});
    fs::kept_tree_walk::item item;
    while (walk.next(item)) {
        ref entry = member(tarfile, item.relative, static_cast<double>(item.mtime_ns) / 1e9,
                           static_cast<long>(item.permissions));
        if (item.is_directory) {
            py::setattr(entry, n_type, py::getattr(tarfile, n_DIRTYPE));
            py::call(add, entry);
            continue;
        }
        ref file = walk.open_file();
        if (!file) continue;  // gone since the walk saw it
        py::setattr(entry, n_size, ref::steal(PyLong_FromUnsignedLongLong(item.size)));
        ref added = py::catch_family(PyExc_BaseException, [&] { py::call(add, entry, file); });
        py::call_method(file, n_close);
        if (added) py::reraise(std::move(added));
    }
    for (const std::string& refused : rule.refused) {
        ref shown = ref::steal(PyUnicode_DecodeUTF8(refused.data(), static_cast<Py_ssize_t>(refused.size()), "replace"));
        py::log(py::warning, py::format("Left out of the archive (%S): %R, a name not every system can take",
                                        name.get(), shown.get()));
    }
    py::call_method(tar, n_close);
    py::call_method(gz, n_close);
    if (refused_in_use(profile, name)) return false;
    out.commit();
    return true;
}

ref export_profile(const py::args& a) {
    py::handle self = a.self(), name = a[1], path = a[2];
    bool path_like = PyUnicode_Check(path.get()) ||
                     (!PyBytes_Check(path.get()) && PyObject_HasAttrWithError(reinterpret_cast<PyObject*>(Py_TYPE(path.get())),
                                                                              n_fspath.get()) == 1);
    if (PyErr_Occurred()) py::throw_error();
    if (!path_like) {
        py::raise(PyExc_TypeError, py::format("Argument 'path' has incorrect type (expected str or os.PathLike, got %U)",
                                              py::type_name(path).get()));
    }
    ref profile = py::call_method(self, n_get_profile, name);
    if (!fs::is_dir(py::getattr(profile, n_profile_dir))) {
        py::raise(PyExc_ValueError, py::format("Profile not found: %U", name.get()));
    }
    if (refused_in_use(profile, name)) return py::none();
    ref archive = py::call(py::global(n_Path), path);
    if (fs::is_dir(archive)) archive = py::truediv(archive, py::format("%U.tar.gz", name.get()));

    ref result = py::none();
    py::run_or_log(py::error, "Failed to export profile", [&] { return ref::borrow(name); }, [&] {
        if (!write_archive(profile, name, archive)) return;
        py::log(py::info, py::format("Exported profile: %U -> %S", name.get(), archive.get()));
        result = archive.copy();
    });
    return result;
}

const py::declare export_profile_declaration{{
    .owner = "LoginVaultManager",
    .name = "export_profile",
    .params = {
        py::self_param,
        {.name = "name", .annotation = "str", .accepts = py::accept::str},
        {.name = "path", .annotation = "str | os.PathLike"},
    },
    .returns = "Optional[Path]",
    .doc = "Write a profile to one portable archive (tar.gz), without caches and the browser's lock files.\n"
           "\n"
           "Args:\n"
           "    name: Profile to export (no browser may be using it)\n"
           "    path: Archive file to write (replaced), or a directory for <name>.tar.gz\n"
           "\n"
           "Returns:\n"
           "    the archive's path, or None when the profile is in use or the export failed",
    .body = export_profile,
}};

}  // namespace
}  // namespace vault
