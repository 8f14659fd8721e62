#include "native/py/host.hpp"

#include "native/py/errors.hpp"

namespace py {

namespace {

constexpr const char* logger_module = "core.logger";

// The stand-in host is not on any package index: the note names the wheel
// file `make dist` leaves and the source-tree install, so the version here
// follows host/pyproject.toml (the packaging test holds them together).
constexpr const char* missing_host_note =
    "core.logger is supplied by the host application whose package 'core' these modules are installed into: "
    "install the application first, then these modules. To try the modules without it, install the stand-in "
    "host instead: the wheel dist/nolvexa_core_host-0.3.0-py3-none-any.whl that `make dist` builds in the "
    "nolvexa-core source tree, or `pip install ./host` run in that tree";

constinit name n_get_logger{"get_logger"}, n_logger{"logger"}, n_name{"name"}, n_add_note{"add_note"};

// Only the absence of core.logger itself: a host logger that fails on an
// import of its own reports that failure unchanged.
bool names_the_logger_module(handle missing) {
    ref missing_name = getattr(missing, n_name);
    // The exception's name can be None, and the comparison needs a str, so the type is tested
    // first. A name of "yaml" gives false and gets no note.
    return PyUnicode_Check(missing_name.get()) && PyUnicode_CompareWithASCIIString(missing_name.get(), logger_module) == 0;
}

}  // namespace

void bind_host_logger(const char* logger_name) {
    ref get_logger;
    ref missing = catch_family(PyExc_ModuleNotFoundError, [&] { get_logger = import_from(logger_module, n_get_logger); });
    if (missing) {
        if (names_the_logger_module(missing)) call_method(missing, n_add_note, str(missing_host_note));
        reraise(std::move(missing));
    }
    // Set before the call below, so if get_logger raises, its own name is bound but logger is not.
    set_global(n_get_logger, get_logger);
    set_global(n_logger, call(get_logger, str(logger_name)));
}

}  // namespace py
