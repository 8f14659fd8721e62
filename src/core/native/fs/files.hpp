// File-system layer. Each operation mirrors one pathlib call of the Python
// form of the algorithms. `is_native` is the one place that decides whether
// the system is called directly (exactly the platform's pathlib class, whose
// methods are known) or the object's own Python methods are (a subclass or
// any other path-like object). Writes are the exception: every path-like
// object is written by the one atomic writer.
//
// Every system call runs without the interpreter lock; a call interrupted by
// a signal runs the signal handlers and stops with what they raise (Ctrl-C
// gives KeyboardInterrupt even while a FIFO blocks a read). What an operation
// creates, renames or removes is on the disk when it returns.
#pragma once

#include "native/py/object.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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

// path.mkdir(mode=mode, parents=parents, exist_ok=exist_ok); each directory
// made is flushed into its parent.
void mkdir(handle path, bool parents, bool exist_ok, int mode = 0777);

// path.resolve(): absolute, symbolic links followed, "." and ".." removed;
// missing parts are kept as they are.
ref resolve(handle path);

// resolved / name, where `resolved` came from resolve() and `name` is a
// plain file name (no separator, not "." or "..").
ref child(handle resolved, const char* name);

// (root / name).resolve() and root.resolve(), in that order.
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

// path.unlink(), flushed into the directory.
void unlink(handle path);

// The directory that holds `path`, opened before the entry `path` is made or
// removed, so that flush() afterwards asks the system for nothing more: a
// change that happened is never reported as failed for want of a
// descriptor. When the system has no descriptor left, the constructor
// raises that, before anything changes. Where the change cannot change
// anything (the entry to make already stands there, the entry to remove is
// not there) nothing is opened. An object that is not path-like, or a text
// the system cannot take, holds nothing.
//
// A tree's removal (`remove_tree`) is the exception: it takes a descriptor
// for each level of the tree itself, and one held beside them would make it
// need more than the interpreter's rmtree. Nothing is held then; flush()
// opens the directory once the removal's own descriptors are free again,
// and where even then none can be had (another thread took them), the flush
// is passed over: the removal happened, and is not reported as failed.
class held_parent {
public:
    enum class change { make, remove, remove_tree };
    held_parent(handle path, change what);
    held_parent(const held_parent&) = delete;
    held_parent& operator=(const held_parent&) = delete;
    ~held_parent();
    void flush();

    struct held;  // the file layer's own

private:
    std::unique_ptr<held> held_;  // none for a path the system cannot take
};

// Who may read a written file: `owner_only` files get mode 0600 whatever
// the umask; others get the mode a new file would get, or keep the mode of
// the file they replace.
enum class privacy { normal, owner_only };

// Replaces the file's content with `utf8` (already encoded text), for every
// path-like object, through os.fspath(path): atomically and durably (see
// os::replace_file). It refuses what opening the file for writing would
// refuse, replaces a symbolic link at the name instead of writing through
// it, and never writes in place: when no temporary file can be made beside
// it, the write fails and the file stays as it was. An object that is not
// path-like gets path.write_text(text, encoding="utf-8").
void write_text(handle path, std::string_view utf8, privacy who = privacy::normal);

// A file written in pieces by the caller (an archive): the one writer's
// rules (write_text), with the content streamed through file(), a binary
// io.FileIO (one that does not own the descriptor, or on Windows one the
// interpreter opened on the temporary itself). commit() puts it in place;
// without a commit the file stays as it was and nothing is left.
class streamed_file {
public:
    streamed_file(handle path, privacy who);
    streamed_file(const streamed_file&) = delete;
    streamed_file& operator=(const streamed_file&) = delete;
    ~streamed_file();
    handle file() const { return file_; }
    void commit();

    struct held;  // the file layer's own

private:
    std::unique_ptr<held> held_;
    ref file_;
};

// What a line break of written text becomes in the file: the platform's
// line separator.
std::string_view text_mode_line_break();

// sorted(dir.glob("*.json")), as a list of path objects.
ref glob_json(handle dir);

// The files of sorted(dir.glob("*.json")) of a genuine pathlib path, without
// a path object for each: each one's `name` and `stem` as pathlib gives
// them, and its text as `(dir / name).read_text(encoding="utf-8")` reads it,
// with that call's errors.
class json_files {
public:
    // nullptr for any other object; its own glob() then answers (glob_json).
    static std::unique_ptr<json_files> of(handle dir);
    std::size_t size() const;
    ref name(std::size_t i) const;
    ref stem(std::size_t i) const;
    ref read_text(std::size_t i) const;

private:
    json_files() = default;
    ref dir_;    // os.fspath(dir)
    ref names_;  // sorted
};

// Whether dir.iterdir() yields at least one entry; errors propagate.
bool has_entry(handle dir);

// sorted(dir.iterdir()), as a list of path objects.
ref sorted_entries(handle dir);

// `total` after `total += p.stat().st_size` for every p in dir.rglob("*")
// with p.is_file(); an OSError from one stat skips that file, unreadable
// directories are skipped, symbolic links to directories are not descended
// into. A genuine pathlib path is walked natively and its sum added once;
// any other path's own methods answer, and each size they give is added
// with the interpreter's `+=`, whatever it is.
ref add_regular_file_sizes(handle dir, handle total);

// -- kept trees -----------------------------------------------------------------
//
// The regular files and directories below a directory, walked without
// following any link and without leaving it (links, FIFOs, sockets and
// devices are passed over), less what a rule leaves out. Every call takes
// genuine path-like objects (os.fspath) and raises OSError as the
// interpreter would for the path concerned.

// What a walk leaves out: `leave_out(context, relative, is_directory)` with
// the entry's path below the top, parts joined by '/', in the file-system
// encoding's bytes (UTF-8 on Windows). It runs without the interpreter lock.
struct tree_rule {
    bool (*leave_out)(void* context, std::string_view relative, bool is_directory) = nullptr;
    void* context = nullptr;
};

// Copies the kept tree below `from` into the existing empty directory `to`,
// with permission bits and times; the caller makes it durable
// (flush_kept_tree), once for all it writes.
void copy_kept_tree(handle from, handle to, const tree_rule& rule);

// Makes everything below `top` durable: one flush of the file system where
// the system has one, else each file and directory flushed.
void flush_kept_tree(handle top);

// Renames the directory `from` to `to`, never over anything at `to`
// (FileExistsError), and flushes the directory that holds `to`.
void rename_directory(handle from, handle to);

// A new hidden directory "<prefix><random>.tmp" in `dir`, of `mode`, as a
// path of dir's own class, flushed into `dir`.
ref make_temporary_directory(handle dir, const char* prefix, int mode);

// Removes the directory `relative` ('/'-separated) below `top` where every
// part of it, and `top` itself, is a real directory (no link on the way),
// through shutil.rmtree on a descriptor of its parent; the bytes of the
// regular files it held, or nothing where it is not there as such.
std::optional<std::uint64_t> remove_directory_beneath(handle top, std::string_view relative);

// A walk of the kept tree below `top`, for writers that read each file
// themselves (the archive writer).
class kept_tree_walk {
public:
    struct item {
        ref relative;  // str: the path below top, '/'-separated, os.fsdecode'd
        bool is_directory = false;
        std::uint32_t permissions = 0;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
    };
    kept_tree_walk(handle top, const tree_rule& rule);
    kept_tree_walk(const kept_tree_walk&) = delete;
    kept_tree_walk& operator=(const kept_tree_walk&) = delete;
    ~kept_tree_walk();
    // The next directory (before its content) or regular file; false at the
    // end.
    bool next(item& out);
    // The current file, opened for reading (io.FileIO, closed with it);
    // none where it is no longer the regular file the walk saw.
    ref open_file();

    struct walk;  // the file layer's own

private:
    ref open_held_file();  // open_file where the platform hands out no descriptors
    std::unique_ptr<walk> walk_;
};

}  // namespace fs
