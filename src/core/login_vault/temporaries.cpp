#include "login_vault/temporaries.hpp"

#include "native/fs/files.hpp"
#include "native/py/errors.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vault::temporaries {
namespace {

using py::ref;

constinit py::name n_rmtree{"rmtree"}, n_unlink{"unlink"}, n_is_dir{"is_dir"},
    n_is_symlink{"is_symlink"}, n_is_junction{"is_junction"};

void remove_tree(py::handle path) { py::call(py::getattr(py::import_module("shutil"), n_rmtree), path); }

// Empties the claimed directory at `path` and removes it through the claim:
// on Windows the claim shares no right to remove it by name.
void remove_claimed_tree(py::handle path, fs::temporary_claim& claim) {
    ref entries = fs::sorted_entries(path);
    ref unlink = py::getattr(py::import_module("os"), n_unlink);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        py::handle entry = PyList_GET_ITEM(entries.get(), i);
        // A link (a junction too) goes as the entry it is, never what it
        // points to.
        bool is_tree = py::truthy(py::call_method(entry, n_is_dir)) &&
                       !py::truthy(py::call_method(entry, n_is_symlink)) &&
                       !py::truthy(py::call_method(entry, n_is_junction));
        if (is_tree) {
            remove_tree(entry);
        } else {
            py::call(unlink, entry);
        }
    }
    claim.remove();
}

// Whether an entry of the root is named as profile_temporary names its
// directories: ".", a lower-case word, "-", the random tag, ".tmp".
bool is_profile_temporary_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t tag_length = 12;
    if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
    name.remove_prefix(1);
    name.remove_suffix(suffix.size());
    std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != tag_length) return false;
    auto word = name.substr(0, dash), tag = name.substr(dash + 1);
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    return std::all_of(word.begin(), word.end(), lower) &&
           std::all_of(tag.begin(), tag.end(), [&](char c) { return lower(c) || (c >= '2' && c <= '7'); });
}

}  // namespace

profile_temporary::profile_temporary(py::handle root, const char* purpose) {
    std::string prefix = std::string(".") + purpose + "-";
    path_ = fs::make_temporary_directory(root, prefix.c_str(), private_dir_mode);
    // Claimed at once; where the claim cannot be had, the directory goes.
    ref failure = py::catch_family(PyExc_BaseException, [&] { claim_ = fs::temporary_claim::new_temporary(path_); });
    if (failure) {
        py::run_or_log(py::error, "Failed to remove temporary profile", [&] { return path_.copy(); },
                       [&] { remove_tree(path_); });
        py::reraise(std::move(failure));
    }
}

profile_temporary::~profile_temporary() {
    if (placed_ || !path_) return;
    // The exception on its way (Ctrl-C included) stays the caller's; the
    // removal runs whatever it is.
    py::ref in_flight = py::ref::steal_or_null(PyErr_GetRaisedException());
    try {
        py::run_or_log(py::error, "Failed to remove temporary profile", [&] { return path_.copy(); }, [&] {
            remove_claimed_tree(path_, *claim_);
        });
    } catch (...) {
        // Outside the Exception family (a second Ctrl-C): the sweep takes
        // what is left.
        PyErr_Clear();
    }
    if (in_flight) PyErr_SetRaisedException(in_flight.release());
}

void profile_temporary::make_durable() { fs::flush_kept_tree(path_); }

void profile_temporary::place(py::handle target) {
    // Through the claim, never over a profile that appeared meanwhile; the
    // claim holds on to the directory under its new name until it goes.
    claim_->place_at(target);
    placed_ = true;
}

void profile_temporary::exchanged() {
    placed_ = true;
    py::run_or_log(py::warning, "Failed to remove replaced profile", [&] { return path_.copy(); },
                   [&] { remove_tree(path_); });
}

void sweep(py::handle root) {
    ref entries = fs::sorted_entries(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
        py::handle entry = PyList_GET_ITEM(entries.get(), i);
        ref name = py::getattr(entry, n_name);
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), &n);
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        if (!is_profile_temporary_name(std::string_view(text, static_cast<std::size_t>(n)))) continue;
        py::run_or_log(py::warning, "Failed to remove leftover temporary profile", [&] { return ref::borrow(entry); }, [&] {
            auto claim = fs::temporary_claim::leftover(entry);
            if (!claim) return;
            // Emptied and removed while the claim is held: no writer can
            // own it meanwhile.
            remove_claimed_tree(entry, *claim);
        });
    }
}

}  // namespace vault::temporaries
