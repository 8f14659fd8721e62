// Puts a tree made in a temporary in place, and writes a tree of new files and directories from outside (an archive's
// members) below a directory the caller has just made for it: files owner-
// only (0600), directories 0700, nothing that stands in the way followed or
// replaced, and the whole tree on the disk once finish() returns.
#pragma once

#include "native/fs/files.hpp"

#include <memory>

namespace fs {

class tree_writer {
public:
    // `top`: the path (str or os.PathLike) of the empty directory to fill.
    explicit tree_writer(handle top);
    tree_writer(const tree_writer&) = delete;
    tree_writer& operator=(const tree_writer&) = delete;
    ~tree_writer();

    // `relative`: a str of "/"-separated parts, none of them "", "." or "..";
    // its missing parent directories are made too.
    void make_directory(handle relative);
    void begin_file(handle relative);
    // Appends the content of `data` (bytes) to the file begun last.
    void write(handle data);
    void end_file();

    struct state;  // the file layer's own

private:
    std::unique_ptr<state> state_;
};

// Swaps the entries `a` and `b` (paths, both present) in one step where the
// system can, and tells whether it did; where it cannot, nothing changed.
bool exchange_entries(handle a, handle b);

// Flushes the directory `dir` to the disk, so that the renames in it last.
void sync_directory(handle dir);

}  // namespace fs
