#include "login_vault/temporaries.hpp"

#include "native/fs/files.hpp"
#include "native/py/errors.hpp"

#include <string>

namespace vault::temporaries {
namespace {

constinit py::name n_rmtree{"rmtree"};

}  // namespace

profile_temporary::profile_temporary(py::handle root, const char* purpose) {
    std::string prefix = std::string(".") + purpose + "-";
    path_ = fs::make_temporary_directory(root, prefix.c_str(), private_dir_mode);
}

profile_temporary::~profile_temporary() {
    if (placed_ || !path_) return;
    // The exception on its way (Ctrl-C included) stays the caller's; the
    // removal runs whatever it is.
    py::ref in_flight = py::ref::steal_or_null(PyErr_GetRaisedException());
    try {
        py::run_or_log(py::error, "Failed to remove temporary profile", [&] { return path_.copy(); }, [&] {
            py::call(py::getattr(py::import_module("shutil"), n_rmtree), path_);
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
    fs::rename_directory(path_, target);
    placed_ = true;
}

}  // namespace vault::temporaries
