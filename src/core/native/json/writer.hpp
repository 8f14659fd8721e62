// JSON text exactly as json.dumps(value, ensure_ascii=False, indent=2)
// gives it, produced directly as UTF-8, for the values whose text is the
// same on every interpreter version: exact built-in types, nested a few
// levels. A string that cannot be encoded as UTF-8 (a lone surrogate)
// raises UnicodeEncodeError here, before any file is touched.
#pragma once

#include "native/py/object.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace json {

// The text, or nothing for a value that is not plain (a subclass, an
// object json refuses, a circular or deep nesting, an int past the digit
// limit): json.dumps itself must then give the text or the error. Calls no
// code of the caller's. `file_line_break` is what each line break becomes
// in the file the text is written to (text mode): positions in that
// UnicodeEncodeError count it, as the interpreter's write_text counts them.
std::optional<std::string> plain_dumps(py::handle value, std::string_view file_line_break = "\n");

}  // namespace json
