// Plain names resolved below a directory without a path object for each:
// `(root / name).resolve()` of many names, and the questions pathlib answers
// about each resolved entry (is_dir(), a file in it read as exists() then
// read_text() would, whether it holds anything), each with the answers and
// errors of the pathlib calls it stands for.
//
// Resolving `root / name` resolves root's parts first, and then asks about
// one more part, the entry, whose whole path text is the resolved root's
// joined with the name. The root's parts are asked about one by one only
// where they must be: a root that resolved to its own text is checked, for
// each later name, with one query that no part of it has become a link
// since (code of a caller's may run between two names: another thread, a
// signal handler, a caller's object the listing asks); any other root is
// resolved again for each. Only an entry that is a symbolic link is resolved
// further, as a whole path. The status query that resolves an entry also
// tells its kind; it stands for later queries about the entry until the
// caller says that something may have changed since (code of its own ran,
// such as a log handler).
#pragma once

#include "native/fs/adapter.hpp"
#include "native/fs/files.hpp"
#include "native/os/os.hpp"

#include <memory>
#include <optional>

namespace fs {

class resolved_root;

class resolved_entry {
public:
    // Whether the resolved entry lies strictly inside the resolved root.
    bool inside() const { return inside_; }
    // str() of the resolved entry, as its path object would show it.
    ref text() const;

    // The status query no longer stands for later ones.
    void forget_status() { known_ = false; }

    // entry.is_dir()
    bool is_dir();

    // What `(entry / leaf).exists()` and then `read_text(encoding="utf-8")`
    // give. exists() raising is raised here; read_text()'s outcome is kept
    // for text(), which gives it or raises its failure.
    class file_read {
    public:
        bool exists() const { return exists_; }
        bool was_read() const { return static_cast<bool>(text_); }
        ref text() const;

    private:
        friend class resolved_entry;
        bool exists_ = false;
        ref text_;     // the file's text, when it could be read and decoded
        ref failure_;  // what decoding it raised
        // Otherwise, for a file that is there but could not be read this way,
        // its path object: read_text() on it gives the interpreter's failure.
        ref path_;
    };
    file_read read_file(const char* leaf);

    // Whether entry.iterdir() yields at least one entry; OSError on failure.
    bool has_entry();

private:
    friend class resolved_root;
    ref path_object(const os::native_string& native) const;

    ref path_class_;  // the class of the root's path object
    os::native_string native_;
    bool inside_ = false;
    bool known_ = false;  // whether `kind_` still stands for the entry
    // What the resolving status query told, links not followed (the entry
    // is no link when it is known): nothing there, or its kind.
    bool absent_ = false;
    os::kind kind_ = os::kind::unknown;
};

class resolved_root {
public:
    // root.resolve() now, for a genuine pathlib path on a platform that
    // resolves natively; nullptr for any other object, or a path whose text
    // the system cannot take, which the caller then resolves by its steps.
    // Raises what resolve() raises.
    static std::unique_ptr<resolved_root> of(handle root);

    // The path object it was made from.
    handle root() const { return root_; }

    // (root / name).resolve() now, for a plain name (a str with no
    // separator, not "", "." or ".."). Raises what resolve() raises.
    resolved_entry resolve(handle name);

private:
    // root.resolve() as it stands now, into resolved_.
    void resolve_root();

    ref root_;
    native_path path_;            // str(root), converted
    os::native_string resolved_;  // root.resolve(), converted
    bool fresh_ = false;          // resolved_ was found just now, for the next name
};

}  // namespace fs
