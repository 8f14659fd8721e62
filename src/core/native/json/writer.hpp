// JSON text exactly as json.dumps(value, ensure_ascii=False, indent=2)
// gives it, produced directly as UTF-8, with the same exceptions where that
// function fails. A string that cannot be encoded as UTF-8 (a lone
// surrogate) raises UnicodeEncodeError here, before any file is touched.
#pragma once

#include "native/py/object.hpp"

#include <string>

namespace json {

std::string dumps_indented(py::handle value);

}  // namespace json
