#include "login_vault/swap.hpp"

#include "login_vault/vault.hpp"
#include "native/fs/files.hpp"
#include "native/fs/tree_writer.hpp"
#include "native/py/errors.hpp"

#include <string>
#include <string_view>

namespace vault {
namespace {

using py::handle;
using py::ref;

constinit py::name n_rmtree{"rmtree"}, n_endswith{"endswith"};

constexpr std::string_view outgoing_suffix = ".outgoing.tmp";

struct swap_names {
    ref staged, outgoing, marker;
};

swap_names names_for(handle root, handle name) {
    return {py::truediv(root, py::format(".%U.incoming.tmp", name.get())),
            py::truediv(root, py::format(".%U.outgoing.tmp", name.get())),
            py::truediv(root, py::format(".%U.incoming.whole", name.get()))};
}

void remove_if_present(handle path) {
    if (fs::is_dir(path)) {
        remove_tree(path);
    } else if (fs::exists(path)) {
        fs::unlink(path);
    }
}

// Whatever fails while a failure is already being handled is left to the
// next restore.
template <class F>
void quietly(F&& step) {
    PyObject* pending = PyErr_GetRaisedException();
    if (py::catch_exception(std::forward<F>(step))) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace

void remove_tree(handle path) {
    py::run_or_log(py::warning, "Failed to remove temporary", [&] { return ref::borrow(path); }, [&] {
        py::call_method(py::global(n_shutil), n_rmtree, path);
    });
}

void swap_in(handle root, handle incoming, handle target, handle name) {
    if (fs::exchange_entries(incoming, target)) {
        fs::sync_directory(root);
        remove_tree(incoming);  // the old profile now
        return;
    }
    swap_names s = names_for(root, name);
    fs::rename_unless_present(incoming, s.staged);
    bool old_gone = false;
    try {
        // The marker's flush also flushes the rename before it.
        fs::write_text(s.marker, "", fs::privacy::owner_only);
        fs::rename_unless_present(target, s.outgoing);
        old_gone = true;
        fs::sync_directory(root);
        fs::rename_unless_present(s.staged, target);
        fs::sync_directory(root);
    } catch (...) {
        quietly([&] {
            if (old_gone && !fs::exists(target)) fs::rename_unless_present(s.outgoing, target);
            fs::sync_directory(root);
            remove_if_present(s.marker);
            remove_if_present(s.staged);
        });
        throw;
    }
    fs::unlink(s.marker);
    remove_tree(s.outgoing);
}

void restore_interrupted_swaps(handle root) {
    if (!fs::is_dir(root)) return;
    ref entries = fs::sorted_entries(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        ref entry_name = py::getattr(PyList_GET_ITEM(entries.get(), i), n_name);
        Py_ssize_t length = PyUnicode_GET_LENGTH(entry_name.get());
        const auto suffix_length = static_cast<Py_ssize_t>(outgoing_suffix.size());
        if (length <= suffix_length + 1 || PyUnicode_READ_CHAR(entry_name.get(), 0) != '.') continue;
        if (!py::truthy(py::call_method(entry_name, n_endswith, py::str(outgoing_suffix.data())))) continue;
        ref name = ref::steal(PyUnicode_Substring(entry_name.get(), 1, length - suffix_length));
        swap_names s = names_for(root, name);
        ref target = py::truediv(root, name);
        if (!fs::exists(target)) {
            const bool new_is_whole = fs::exists(s.marker) && fs::is_dir(s.staged);
            fs::rename_unless_present(new_is_whole ? s.staged : s.outgoing, target);
            fs::sync_directory(root);
        }
        remove_if_present(s.marker);
        remove_if_present(s.staged);
        remove_if_present(s.outgoing);
    }
}

}  // namespace vault
