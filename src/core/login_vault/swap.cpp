#include "login_vault/swap.hpp"

#include "native/fs/files.hpp"
#include "native/fs/temporary_claim.hpp"
#include "native/fs/tree_writer.hpp"
#include "native/py/errors.hpp"

#include <string_view>

namespace vault {
namespace {

using py::handle;
using py::ref;

constinit py::name n_rmtree{"rmtree"}, n_endswith{"endswith"}, n_startswith{"startswith"};

constexpr std::string_view outgoing_suffix = ".outgoing.tmp", marker_suffix = ".incoming.whole";

ref outgoing_of(handle root, handle name) { return py::truediv(root, py::format(".%U.outgoing.tmp", name.get())); }
ref marker_of(handle root, handle name) { return py::truediv(root, py::format(".%U.incoming.whole", name.get())); }

void remove_tree(handle path) { py::call_method(py::global(n_shutil), n_rmtree, path); }

// The temporary a marker names, where it names a plain hidden entry of
// `root`; none otherwise.
ref named_by(handle root, handle marker) {
    ref text = fs::read_text(marker);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n < 2 || PyUnicode_READ_CHAR(text.get(), 0) != '.' ||
        py::check_size(PyUnicode_FindChar(text.get(), '/', 0, n, 1)) >= 0 ||
        py::check_size(PyUnicode_FindChar(text.get(), '\\', 0, n, 1)) >= 0 ||
        !py::truthy(py::call_method(text, n_endswith, py::str(".tmp"))) ||
        py::truthy(py::call_method(text, n_startswith, py::str("..")))) {
        return {};
    }
    return py::truediv(root, text);
}

// What a failure while a failure is being handled leaves is the next
// restore's to finish; the first failure is the one reported.
template <class F>
void quietly(F&& step) {
    PyObject* pending = PyErr_GetRaisedException();
    if (py::catch_exception(std::forward<F>(step))) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// The old profile, claimed, out of the way: emptied and removed.
void discard(fs::temporary_claim& claim, handle outgoing) {
    py::run_or_log(py::warning, "Failed to remove replaced profile", [&] { return ref::borrow(outgoing); }, [&] {
        remove_tree(outgoing);
        claim.remove();
    });
}

}  // namespace

void swap_in(handle root, temporaries::profile_temporary& incoming, handle target, handle name) {
    if (fs::exchange_entries(incoming.path(), target)) {
        fs::sync_directory(root);
        incoming.exchanged();
        return;
    }
    ref marker = marker_of(root, name), outgoing = outgoing_of(root, name);
    ref incoming_name = py::getattr(incoming.path(), n_name);
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(incoming_name.get(), &n);
    if (text == nullptr) py::throw_error();
    // Flushed with its directory: the new profile is whole from here on.
    fs::write_text(marker, std::string_view(text, static_cast<std::size_t>(n)), fs::privacy::owner_only);
    auto old = fs::temporary_claim::new_temporary(target);
    try {
        old->rename_to(outgoing);
        fs::sync_directory(root);
    } catch (...) {
        quietly([&] { fs::unlink(marker); });
        throw;
    }
    try {
        incoming.place(target);
    } catch (...) {
        quietly([&] {
            old->rename_to(target);
            fs::sync_directory(root);
            fs::unlink(marker);
        });
        throw;
    }
    fs::unlink(marker);
    discard(*old, outgoing);
}

void restore_interrupted_swaps(handle root) {
    if (!fs::is_dir(root)) return;
    ref entries = fs::sorted_entries(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        handle outgoing = PyList_GET_ITEM(entries.get(), i);
        ref entry_name = py::getattr(outgoing, n_name);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(entry_name.get());
        const auto suffix_length = static_cast<Py_ssize_t>(outgoing_suffix.size());
        if (length <= suffix_length + 1 || PyUnicode_READ_CHAR(entry_name.get(), 0) != '.') continue;
        if (!py::truthy(py::call_method(entry_name, n_endswith, py::str(outgoing_suffix.data())))) continue;
        ref name = ref::steal(PyUnicode_Substring(entry_name.get(), 1, length - suffix_length));
        py::run_or_log(py::warning, "Failed to restore interrupted profile swap", [&] { return name.copy(); }, [&] {
            // A writer still at work holds its claim on the old profile.
            auto claim = fs::temporary_claim::leftover(outgoing);
            if (!claim) return;
            ref target = py::truediv(root, name), marker = marker_of(root, name);
            ref incoming = fs::is_file(marker) ? named_by(root, marker) : ref();
            if (!fs::exists(target)) {
                if (incoming && fs::is_dir(incoming)) {
                    fs::rename_directory(incoming, target);
                } else {
                    claim->rename_to(target);
                    fs::sync_directory(root);
                }
            }
            if (fs::exists(marker)) fs::unlink(marker);
            if (fs::exists(outgoing)) discard(*claim, outgoing);
        });
    }
    // A marker without an old profile beside it: its writer stopped before
    // the old profile left, which is still in place. It goes once the
    // temporary it names is gone or left over (swept next).
    entries = fs::sorted_entries(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        handle marker = PyList_GET_ITEM(entries.get(), i);
        ref entry_name = py::getattr(marker, n_name);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(entry_name.get());
        const auto suffix_length = static_cast<Py_ssize_t>(marker_suffix.size());
        if (length <= suffix_length + 1 || PyUnicode_READ_CHAR(entry_name.get(), 0) != '.') continue;
        if (!py::truthy(py::call_method(entry_name, n_endswith, py::str(marker_suffix.data())))) continue;
        ref name = ref::steal(PyUnicode_Substring(entry_name.get(), 1, length - suffix_length));
        py::run_or_log(py::warning, "Failed to remove swap marker", [&] { return name.copy(); }, [&] {
            if (fs::exists(outgoing_of(root, name)) || !fs::is_file(marker)) return;
            ref incoming = named_by(root, marker);
            if (incoming && fs::exists(incoming) && !fs::temporary_claim::leftover(incoming)) return;
            fs::unlink(marker);
        });
    }
}

}  // namespace vault
