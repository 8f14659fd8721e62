// What file names mean to the system, by the interpreter's own rules for its
// platform (its os.path): which names the system reads as something other
// than the entry of that name in its directory, and which names stand for
// the same file. On Windows a name holding ':' is a drive ("C:x") or a
// stream ("ab:y"), os.path.isreserved names the devices ("con", "nul.txt")
// and the names whose trailing dots and spaces Windows drops (" " would be
// the directory itself, "a." the entry "a"), and names equal but for case
// are one file. Elsewhere every name is itself, and only equal names are one,
// except on a volume that ignores case (macOS' default).
#pragma once

#include "native/fs/files.hpp"

namespace fs {

// What these rules set up when a module is executed.
extern const py::layer names_layer;

// Whether the system takes the file name `name` (a str, one part of a path)
// for something else than the entry `name` of its directory.
bool is_misread_file_name(handle name);

// `name in names`, or `name` names the same file in the directory `dir` as
// one of the str in `names` (the keys of a dict): by the interpreter's
// os.path.normcase, and, where the directory's volume takes names equal but
// for case as one (os::folds_case), by their case-folded forms.
bool names_a_file_among(handle name, handle names, handle dir);

// PurePath(name).stem for the name of a file that glob("*.json") listed.
// Where the part before ".json" holds a character other than a dot, every
// supported version's pathlib cuts the suffix off, and so does this, once
// the running pathlib was seen at import to give that answer; a name of
// dots alone (versions differ on "..json") is asked of pathlib itself.
ref stem_of_json_file(handle name);

}  // namespace fs
