// Files inside a profile that the modules read but do not own: the browser's
// cookie database and preferences, and files a user or another program may
// have replaced by anything. They are read without following a link out of
// the profile, without blocking on a FIFO, and a database only through a
// private copy, so a running browser is neither blocked nor disturbed.
#pragma once

#include "native/fs/files.hpp"

#include <memory>

namespace fs {

// What one look found: the file was read, nothing is at its name, or
// something is there that cannot be read so; then `reason` (a str) says why.
struct foreign_read {
    enum class outcome { read, absent, unreadable };
    outcome found = outcome::absent;
    ref reason;
};

// The text of the file at `path` (strict UTF-8, universal newlines, as
// read_text gives it) into `text`, where `path` lies strictly inside
// `root` once resolved (both path-like; `root` already resolved) and is a
// regular file.
foreign_read read_foreign_text(handle path, handle root, ref& text);

// A private copy of the SQLite database at `path` (inside `root`, as
// above) together with its journal and write-ahead log, taken again until
// the source stays the same while it is copied, in a directory that only
// the owner may enter, made inside `root` (the copy holds what the source
// holds, so it stays under the same directory). Everything copied goes when
// this goes, on every path; Ctrl-C included.
class database_copy {
public:
    database_copy();
    ~database_copy();
    database_copy(const database_copy&) = delete;
    database_copy& operator=(const database_copy&) = delete;

    foreign_read take(handle path, handle root);
    // The copy's path, as a str, once taken.
    ref path() const;

    struct held;  // the file layer's own

private:
    std::unique_ptr<held> held_;
};

}  // namespace fs
