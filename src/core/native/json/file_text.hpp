// The text a JSON file is written with: what the module's `json.dumps(value,
// ensure_ascii=False, indent=2)` gives, encoded as Path.write_text encodes it.
#pragma once

#include "native/py/module.hpp"

#include <string>
#include <string_view>

namespace json {

// What this layer sets up when a module is executed: the json module and
// its own dumps, the two objects the native writer stands in for.
extern const py::layer layer;

// `json_namespace` is the object the module's name `json` holds at the
// moment of use. While that is the json module and its `dumps` the library's
// own function, the native writer gives the text of a plain value; otherwise,
// and for every other value, the bound `dumps` is called, and its result must be text as Path.write_text requires. The
// result is UTF-8 with "\n" line breaks; a text that cannot be encoded
// raises UnicodeEncodeError here, before any file is touched, its position
// counted in the text as the file would hold it (each line break as
// `file_line_break`, the way text mode writes it).
std::string dumps_for_file(py::handle json_namespace, py::handle value, std::string_view file_line_break);

}  // namespace json
