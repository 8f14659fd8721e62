// File-system layer. Each operation mirrors one pathlib call of the Python
// form of the algorithms; `is_native` is the one place that decides whether
// the native fast path applies (a genuine pathlib path) or the object's own
// Python methods are called (any other path-like object, such as a test's
// stand-in).
#pragma once

#include "native/py/object.hpp"

#include <cstdint>
#include <string_view>

#include "native/py/module.hpp"

namespace fs {

using py::handle;
using py::ref;

// What this layer sets up when a module is executed.
extern const py::layer layer;

bool is_native(handle path);

bool exists(handle path);   // path.exists()
bool is_dir(handle path);   // path.is_dir()
bool is_file(handle path);  // path.is_file()

// path.mkdir(mode=mode, parents=parents, exist_ok=exist_ok)
void mkdir(handle path, bool parents, bool exist_ok, int mode = 0777);

// path.resolve(): absolute, symbolic links followed, "." and ".." removed;
// missing parts are kept as they are.
ref resolve(handle path);

// resolved / name, where `resolved` came from resolve() and `name` is a
// plain file name (no separator, not "." or "..").
ref child(handle resolved, const char* name);

// (root / name).resolve() and root.resolve(), in that order of operations
// for any other path object; `name` is one plain part (no separator).
struct resolved_pair {
    ref inner;
    ref root;
};
resolved_pair resolve_under(handle root, handle name);

// Whether `inner` lies strictly below `outer`, part by part (so a sibling
// whose name merely starts with outer's name is not inside); both resolved.
bool lies_strictly_inside(handle inner, handle outer);

// path.read_text(encoding="utf-8"): strict UTF-8, universal newlines.
ref read_text(handle path);

// path.unlink()
void unlink(handle path);

// Who may read a written file: `owner_only` files get mode 0600 whatever
// the umask; others get the mode a new file would get, or keep the mode of
// the file they replace.
enum class privacy { normal, owner_only };

// Replaces the file's content with `utf8` (already encoded text). Native
// paths are written atomically: a temporary file in the same directory
// (whose name does not end in ".json"), flushed, fsync'ed and renamed over
// the target; on failure the temporary file is removed and the previous
// file is untouched. A symbolic link under the name is replaced, not
// followed. Other path objects get path.write_text(text, encoding="utf-8").
void write_text(handle path, std::string_view utf8, privacy who = privacy::normal);

// sorted(dir.glob("*.json")), as a list of path objects.
ref glob_json(handle dir);

// Whether dir.iterdir() yields at least one entry; errors propagate.
bool has_entry(handle dir);

// sorted(dir.iterdir()), as a list of path objects.
ref sorted_entries(handle dir);

// Sum of stat().st_size over every p in dir.rglob("*") with p.is_file();
// an OSError from one stat skips that file, unreadable directories are
// skipped, symbolic links to directories are not descended into.
std::uint64_t regular_file_bytes(handle dir);

}  // namespace fs
