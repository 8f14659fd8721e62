// Directory listings and the size walk, with the results of the pathlib calls
// they stand for: sorted(dir.glob("*.json")), dir.iterdir() and the sum of
// stat().st_size over dir.rglob("*") where is_file().
#include "native/fs/errors.hpp"
#include "native/fs/names.hpp"
#include "native/py/errors.hpp"

#include <vector>

namespace fs {
namespace {

using py::name;

constinit name n_glob{"glob"}, n_iterdir{"iterdir"}, n_rglob{"rglob"}, n_stat{"stat"}, n_st_size{"st_size"},
    n_is_file{"is_file"};

ref sorted_list(ref iterable) {
    ref list = py::to_list(iterable);
    py::sort(list);
    return list;
}

// Whether glob's "*.json" matches the name: any name ending in ".json",
// hidden ones and ".json" itself included; letter case counts where the
// platform's names do.
bool is_json_name(const os::native_string& entry) {
    constexpr char suffix[] = ".json";
    constexpr std::size_t n = sizeof suffix - 1;
    if (entry.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = entry[entry.size() - n + i];
        if constexpr (os::names_ignore_case) {
            if (c >= 'A' && c <= 'Z') c = static_cast<os::native_char>(c - 'A' + 'a');
        }
        if (c != static_cast<os::native_char>(suffix[i])) return false;
    }
    return true;
}

// The entries' names, as os.scandir names them, sorted as their path
// objects sort: siblings by name, in code-point order, or by their
// lower-cased names where letter case does not count.
ref sorted_names(const std::vector<os::entry>& entries) {
    ref names = py::new_list(static_cast<Py_ssize_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), decoded(entries[i].name).release());
    }
    if constexpr (os::names_ignore_case) {
        static constinit name n_lower{"lower"};
        ref keyed = py::new_list(PyList_GET_SIZE(names.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            py::handle entry = PyList_GET_ITEM(names.get(), i);
            PyList_SET_ITEM(keyed.get(), i, PyTuple_Pack(2, py::call_method(entry, n_lower).get(), entry.get()));
            if (PyList_GET_ITEM(keyed.get(), i) == nullptr) py::throw_error();
        }
        py::sort(keyed);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keyed.get()); ++i) {
            py::handle entry = PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), i), 1);
            py::check(PyList_SetItem(names.get(), i, Py_NewRef(entry.get())));
        }
    } else {
        py::sort(names);
    }
    return names;
}

// The entries as path objects of the directory's own class, in the order
// of sorted_names; none where the directory's text cannot be had
// (fspath_text).
ref sorted_children(handle dir, const std::vector<os::entry>& entries) {
    ref text = fspath_text(dir);
    if (!text) return {};
    ref names = sorted_names(entries);
    auto* cls = reinterpret_cast<PyObject*>(Py_TYPE(dir.get()));
    ref paths = py::new_list(PyList_GET_SIZE(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyList_SET_ITEM(paths.get(), i, path_with_text(cls, child_text(text, PyList_GET_ITEM(names.get(), i))).release());
    }
    return paths;
}

// The Python form of an entry of the size walk, for an entry the system
// would not describe: what `p.stat().st_size if p.is_file() else 0` gives
// for its path object, an OSError from stat() counting nothing.
struct python_form_of_entry {
    unlocked* gil = nullptr;
    handle path_class;

    static bool decide(void* self, const os::native_string& path, const os::error&, std::uint64_t& bytes) {
        auto* form = static_cast<python_form_of_entry*>(self);
        bytes = 0;
        return form->gil->locked([&] {
            ref entry = path_with_text(form->path_class, decoded(path));
            if (!py::truthy(py::call_method(entry, n_is_file))) return;
            ref st;
            if (py::catching_os_error([&] { st = py::call_method(entry, n_stat); })) return;
            bytes = PyLong_AsUnsignedLongLong(py::getattr(st, n_st_size).get());
            if (PyErr_Occurred()) py::throw_error();
        });
    }
};

}  // namespace

namespace {

// The entries of a genuine path that glob("*.json") yields: none from a
// directory it cannot list.
std::vector<os::entry> json_entries(const native_path& dir) {
    std::vector<os::entry> entries;
    if (blocking([&](unlocked& gil) { return os::list_directory(dir.native, entries, gil.hook()); })) return {};
    std::erase_if(entries, [](const os::entry& e) { return !is_json_name(e.name); });
    return entries;
}

}  // namespace

ref glob_json(handle dir) {
    if (is_native(dir)) {
        if (ref paths = sorted_children(dir, json_entries(convert(dir, "scandir")))) return paths;
    }
    return sorted_list(py::call_method(dir, n_glob, py::str("*.json")));
}

std::unique_ptr<json_files> json_files::of(handle dir) {
    if (!is_native(dir)) return nullptr;
    std::unique_ptr<json_files> files(new json_files);
    files->dir_ = fspath_text(dir);
    if (!files->dir_) return nullptr;
    files->names_ = sorted_names(json_entries(convert(dir, "scandir")));
    return files;
}

std::size_t json_files::size() const { return static_cast<std::size_t>(PyList_GET_SIZE(names_.get())); }

ref json_files::name(std::size_t i) const {
    return ref::borrow(PyList_GET_ITEM(names_.get(), static_cast<Py_ssize_t>(i)));
}

ref json_files::stem(std::size_t i) const { return stem_of_json_file(name(i)); }

ref json_files::read_text(std::size_t i) const {
    native_path file = convert(child_text(dir_, name(i)));
    os::buffer content;
    if (os::error e = blocking([&](unlocked& gil) {
            return os::read_file(file.native, content, static_cast<std::size_t>(PY_SSIZE_T_MAX), gil.hook());
        })) {
        raise(e, &file);
    }
    return text_of(content);
}

bool has_entry(handle dir) {
    if (!is_native(dir)) {
        ref iterator = ref::steal(PyObject_GetIter(py::call_method(dir, n_iterdir).get()));
        ref first = ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!first && PyErr_Occurred()) py::throw_error();
        return static_cast<bool>(first);
    }
    native_path p = convert(dir, "scandir");
    bool found = false;
    if (os::error e = blocking([&](unlocked& gil) { return os::has_entry(p.native, found, gil.hook()); })) {
        raise(e, &p);
    }
    return found;
}

ref sorted_entries(handle dir) {
    if (is_native(dir)) {
        native_path p = convert(dir, "scandir");
        std::vector<os::entry> entries;
        if (os::error e = blocking([&](unlocked& gil) { return os::list_directory(p.native, entries, gil.hook()); })) {
            raise(e, &p);
        }
        if (ref paths = sorted_children(dir, entries)) return paths;
    }
    return sorted_list(py::call_method(dir, n_iterdir));
}

ref add_regular_file_sizes(handle dir, handle total) {
    if (!is_native(dir)) {
        ref sum = ref::borrow(total);
        py::for_each(py::call_method(dir, n_rglob, py::str("*")), [&](handle entry) {
            if (!is_file(entry)) return;
            ref st;
            if (py::catching_os_error([&] { st = py::call_method(entry, n_stat); })) return;
            sum = ref::steal(PyNumber_InPlaceAdd(sum.get(), py::getattr(st, n_st_size).get()));
        });
        return sum;
    }
    std::uint64_t bytes = 0;
    native_path p = convert(dir, "scandir");
    python_form_of_entry form{nullptr, reinterpret_cast<PyObject*>(Py_TYPE(dir.get()))};
    os::unreadable_entry on_unreadable{&python_form_of_entry::decide, &form};
    if (os::error e = blocking([&](unlocked& gil) {
            form.gil = &gil;
            return os::sum_regular_file_sizes(p.native, bytes, gil.hook(), on_unreadable);
        })) {
        raise(e, &p);
    }
    return py::add(total, ref::steal(PyLong_FromUnsignedLongLong(bytes)));
}

}  // namespace fs
