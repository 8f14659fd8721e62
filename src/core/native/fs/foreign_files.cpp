// Reading files that the modules do not own: contained, never blocking,
// never following a link at the name, and a database only as a private copy.
#include "native/fs/foreign_files.hpp"

#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <array>
#include <cerrno>
#include <optional>

namespace fs {
namespace {

using os::native_string;

// The largest file read so: far beyond any cookie store or preferences file,
// and small enough that a hostile one cannot take the memory.
constexpr std::size_t largest_foreign_file = std::size_t{1} << 30;

// A copy that keeps changing while it is taken is given up after this many tries.
constexpr int copy_attempts = 10;

native_string native_literal(const char* ascii) {
    native_string text;
    for (; *ascii != '\0'; ++ascii) text += static_cast<os::native_char>(*ascii);
    return text;
}

foreign_read absent() { return {foreign_read::outcome::absent, {}}; }

foreign_read unreadable(ref reason) { return {foreign_read::outcome::unreadable, std::move(reason)}; }

// The text of the OSError (or MemoryError) the interpreter would raise for `e`.
ref reason_of(const os::error& e, const native_path* origin) {
    if (e.no_memory) return py::str("too large to read");
    ref caught = py::catching_os_error([&] { raise(e, origin); });
    return py::to_str(caught);
}

const char* kind_text(os::kind k) {
    switch (k) {
        case os::kind::directory: return "a directory";
        case os::kind::symlink: return "a symbolic link";
        case os::kind::fifo: return "a FIFO";
        case os::kind::socket: return "a socket";
        case os::kind::character_device: return "a character device";
        case os::kind::block_device: return "a block device";
        default: return "something else";
    }
}

ref not_regular(os::kind k) { return py::format("not a regular file but %s", kind_text(k)); }

// Where `path` leads, if it is there and stays inside `root`: the native
// path to open (no link left at its last part), else what was found.
std::optional<native_path> locate(handle path, handle root, foreign_read& found) {
    native_path given = convert(path);
    os::status st;
    os::error e = blocking([&](unlocked& gil) { return os::lstat(given.native, st, gil.hook()); });
    if (e) {
        found = os::means_absent(e) ? absent() : unreadable(reason_of(e, &given));
        return std::nullopt;
    }
    ref resolved = resolve(path);
    if (!lies_strictly_inside(resolved, root)) {
        found = unreadable(py::format("a link out of the profile, to %S", py::to_str(resolved).get()));
        return std::nullopt;
    }
    return convert(resolved);
}

// One file read: ok, or what to report.
foreign_read judge(const os::error& e, os::kind k, const native_path& p) {
    if (e) {
        if (k == os::kind::symlink) return unreadable(not_regular(k));  // a link put there since it was resolved
        if (os::means_absent(e)) return absent();
        return unreadable(reason_of(e, &p));
    }
    if (k != os::kind::regular) return unreadable(not_regular(k));
    return {foreign_read::outcome::read, {}};
}

// What a name holds, for telling whether a file changed while it was copied.
struct seen {
    bool there = false;
    os::status st;
    bool operator==(const seen& o) const {
        return there == o.there && (!there || (st.type == o.st.type && st.size == o.st.size &&
                                               st.mtime_ns == o.st.mtime_ns));
    }
};

}  // namespace

foreign_read read_foreign_text(handle path, handle root, ref& text) {
    foreign_read found;
    std::optional<native_path> target = locate(path, root, found);
    if (!target) return found;
    os::buffer content;
    os::kind k = os::kind::unknown;
    os::status st;
    os::error e = blocking([&](unlocked& gil) {
        return os::read_regular_file(target->native, content, largest_foreign_file, k, st, gil.hook());
    });
    found = judge(e, k, *target);
    if (found.found != foreign_read::outcome::read) return found;
    ref decoded_text;
    if (ref failure = py::catch_family(PyExc_UnicodeDecodeError, [&] { decoded_text = text_of(content); })) {
        return unreadable(py::to_str(failure));
    }
    text = std::move(decoded_text);
    return found;
}

struct database_copy::held {
    os::private_directory dir;
    native_string copy;
};

database_copy::database_copy() : held_(std::make_unique<held>()) {}
database_copy::~database_copy() = default;

foreign_read database_copy::take(handle path, handle root) {
    foreign_read found;
    std::optional<native_path> target = locate(path, root, found);
    if (!target) return found;
    native_path root_path = convert(root);
    // SQLite finds the journal and the log by these suffixes of the database's name.
    const std::array<native_string, 3> suffixes{native_string(), native_literal("-journal"), native_literal("-wal")};
    const native_string copy_name = native_literal("db");
    const native_string prefix = native_literal(".cookie-copy-");
    for (int attempt = 0; attempt < copy_attempts; ++attempt) {
        std::array<seen, 3> before, after;
        os::error failed;
        std::size_t failed_at = 0;
        os::kind failed_kind = os::kind::unknown;
        failed = blocking([&](unlocked& gil) -> os::error {
            const os::interruption& hook = gil.hook();
            for (std::size_t i = 0; i < suffixes.size(); ++i) {
                before[i].there = !os::lstat(target->native + suffixes[i], before[i].st, hook);
            }
            if (os::error e = os::make_private_directory(root_path.native, prefix, held_->dir, hook)) return e;
            for (std::size_t i = 0; i < suffixes.size(); ++i) {
                os::buffer content;
                os::status st;
                os::kind k = os::kind::unknown;
                os::error e = os::read_regular_file(target->native + suffixes[i], content, largest_foreign_file, k,
                                                    st, hook);
                // Only the database itself must be there.
                if (i > 0 && e && k == os::kind::unknown && os::means_absent(e)) continue;
                if (e || k != os::kind::regular) {
                    failed_at = i;
                    failed_kind = k;
                    if (e) return e;
                    os::error not_a_file;
                    not_a_file.code = EINVAL;
                    return not_a_file;
                }
                native_string copy = held_->dir.path() + os::separator + copy_name + suffixes[i];
                if (os::error w = os::write_new_file(copy, {content.data(), content.size()}, hook)) return w;
                if (i == 0) held_->copy = copy;
            }
            for (std::size_t i = 0; i < suffixes.size(); ++i) {
                after[i].there = !os::lstat(target->native + suffixes[i], after[i].st, hook);
            }
            return {};
        });
        if (failed) {
            held_->dir.remove();
            if (failed.path && *failed.path == target->native + suffixes[failed_at]) {
                native_path shown{failed_at == 0 ? ref::borrow(target->fspath) : decoded(*failed.path), *failed.path};
                return judge(failed, failed_kind, shown);
            }
            if (failed_kind != os::kind::unknown && failed_kind != os::kind::regular) {
                return unreadable(not_regular(failed_kind));
            }
            return unreadable(reason_of(failed, nullptr));
        }
        if (before == after) return {foreign_read::outcome::read, {}};
        held_->dir.remove();
        held_->copy.clear();
    }
    return unreadable(py::str("it kept changing while it was copied"));
}

ref database_copy::path() const { return decoded(held_->copy); }

}  // namespace fs
