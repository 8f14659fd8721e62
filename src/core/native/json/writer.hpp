// JSON text exactly as json.dumps(value, ensure_ascii=False, indent=2)
// gives it, produced directly as UTF-8, with the same exceptions where that
// function fails. A string that cannot be encoded as UTF-8 (a lone
// surrogate) raises UnicodeEncodeError here, before any file is touched.
#pragma once

#include "native/py/object.hpp"

#include <string>
#include <string_view>

namespace json {

// `file_line_break` is what each line break becomes in the file the text is
// written to (text mode): positions in that UnicodeEncodeError count it, as
// the interpreter's write_text counts them.
std::string dumps_indented(py::handle value, std::string_view file_line_break = "\n");

}  // namespace json
