// What the modules take from the host application's package `core`, which
// they join as a portion: its logging module.
#pragma once

#include "native/py/module.hpp"

namespace py {

// Binds the module-level `get_logger` (`from core.logger import get_logger`)
// and then `logger`, its result for `logger_name`. When the host's
// core.logger is not installed at all, the interpreter's ModuleNotFoundError
// propagates with a note saying where that module comes from.
void bind_host_logger(const char* logger_name);

}  // namespace py
