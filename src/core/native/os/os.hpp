// The platform layer: operations on native paths, free of Python. Each
// operation reports failure through an `error` record holding the system's
// code and the path it concerns, so that the layer above can raise what the
// interpreter would raise. posix.cpp implements it for POSIX systems,
// win32.cpp for Windows; no other file includes a system header.
//
// Paths are native strings: on POSIX the bytes the interpreter's own path
// conversion produces (the file-system encoding, surrogates escaped), on
// Windows UTF-16. Every path is a whole path text, handed to the system as it
// stands, so that limits such as the longest path come out as they do for
// the interpreter's own calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

#if defined(_WIN32)
using native_char = wchar_t;
#else
using native_char = char;
#endif
using native_string = std::basic_string<native_char>;

// -- platform rules -----------------------------------------------------------

#if defined(_WIN32)
inline constexpr native_char separator = L'\\';
// Whether file names that differ only in letter case name the same file, so
// that matching and sorting names ignore case.
inline constexpr bool names_ignore_case = true;
// What a line break of written text becomes in the file (text mode).
inline constexpr std::string_view line_break = "\r\n";
// Whether the file layer resolves paths with its own port of the
// interpreter's realpath (proven equal to it on this platform), or asks the
// interpreter.
inline constexpr bool resolves_natively = false;
// Whether a descriptor this layer opens may be handed to the interpreter
// (io.FileIO(fd)). Not on Windows: this module's C runtime is not the
// interpreter's, so the interpreter opens those files itself, by a path
// this layer holds in place (tree_walk::hold_file, streamed_replacement::
// temporary_path).
inline constexpr bool hands_out_descriptors = false;
#else
inline constexpr native_char separator = '/';
inline constexpr bool names_ignore_case = false;
inline constexpr std::string_view line_break = "\n";
inline constexpr bool resolves_natively = true;
inline constexpr bool hands_out_descriptors = true;
#endif

// Which file an open handle is, as the interpreter's os.fstat tells it on
// Windows: st_dev is `volume`, st_ino is `high` * 2**64 + `low`.
struct file_identity {
    std::uint64_t volume = 0, low = 0, high = 0;
    bool operator==(const file_identity&) const = default;
};

// -- failures -------------------------------------------------------------------

struct error {
    int code = 0;                       // errno; 0 when the operation succeeded
    std::uint32_t winerror = 0;         // the Windows error code, where there is one
    std::optional<native_string> path;  // the path the error concerns, if any
    bool no_memory = false;             // no room for the data: the interpreter's MemoryError

    explicit operator bool() const { return code != 0 || no_memory; }
};

// The shapes every platform's failures share.
inline error out_of_memory() {
    error e;
    e.no_memory = true;
    return e;
}

inline error located(error e, const native_string& path) {
    e.path = path;
    return e;
}

// Errors after which pathlib's queries (exists, is_dir, is_file) answer False
// instead of raising: the path is not there for them.
bool means_absent(const error& e);

// The system's text for the error's code, as the interpreter shows it in an
// OSError, in the locale's encoding.
std::string describe(const error& e);

// Called when a system call was interrupted by a signal, and at least every
// `check_interval` during long operations. Returning false abandons the
// operation, which then fails as an interrupted call (EINTR).
struct interruption {
    bool (*resume)(void* context) = nullptr;
    void* context = nullptr;

    bool keep_going() const { return resume == nullptr || resume(context); }
};

inline constexpr std::chrono::milliseconds check_interval{20};

// Tells a long loop when to call the interruption hook: `due()` is cheap on
// most calls and true once `check_interval` has passed since the last time.
class pacer {
public:
    bool due() {
        if (++steps_ % 8 != 0) return false;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < check_interval) return false;
        last_ = now;
        return true;
    }

private:
    std::uint32_t steps_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// -- status ---------------------------------------------------------------------

enum class kind : std::uint8_t {
    unknown,  // the listing did not say; ask with lstat
    regular,
    directory,
    symlink,
    fifo,
    socket,
    character_device,
    block_device,
};

struct status {
    kind type = kind::unknown;
    std::uint32_t permissions = 0;  // the permission bits (07777)
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;      // modification time, nanoseconds since the epoch
    std::uint32_t uid = 0, gid = 0;
};

// stat follows symbolic links, lstat does not. Errors carry `path`.
error stat(const native_string& path, status& out, const interruption& hook);
error lstat(const native_string& path, status& out, const interruption& hook);

// The target of the symbolic link at `path`, as stored.
error read_link(const native_string& path, native_string& target, const interruption& hook);

// Whether `path` names a directory now and no part of it is a symbolic link,
// all known from one system call; false also where the system cannot tell in
// one (the caller then asks part by part).
bool is_directory_without_links(const native_string& path, const interruption& hook);

// Whether the file system that holds `path` takes names equal but for
// letter case as one name: Windows' always, a macOS volume when it is not
// case-sensitive (the default), a Linux one never. A volume that cannot be
// asked counts as one that does: the answer decides what is refused, and a
// wrong "no" could let one name reach another's file.
bool folds_case(const native_string& path, const interruption& hook);

// The working directory; errors carry no path.
error current_directory(native_string& out);

// The directory part of `path`, as the interpreter's os.path.dirname gives it
// (no system call).
native_string directory_part(const native_string& path);

// -- files ------------------------------------------------------------------------

// Bytes owned on the C heap: a failed allocation is an error to report, never
// a crash.
class buffer {
public:
    buffer() = default;
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    ~buffer() { std::free(data_); }

    // Makes room for `capacity` bytes, keeping the content; false when the
    // memory cannot be had.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_) return true;
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) return false;
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }
    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void set_size(std::size_t n) { size_ = n; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// The whole content of the file at `path`, as the interpreter's open() and
// read() get it: opening blocks as it does (a FIFO waits for a writer), a
// directory is refused after opening with EISDIR, and the content is read
// to its end. A buffer for the whole file is asked for at once, as the
// interpreter asks for one; more than `limit` bytes, or a buffer that cannot
// be had, is `no_memory`. Errors of opening carry `path`, errors of reading
// carry none.
error read_file(const native_string& path, buffer& content, std::size_t limit, const interruption& hook);

// Replaces the file at `path` by one holding `content`, atomically and
// durably: afterwards the name holds either the previous file or the whole
// new one, also after a crash or a power loss.
// - It refuses what opening the file for writing would refuse, with the same
//   error: the file is probed with an open for writing that does not block,
//   truncate or follow a link (a directory at the name gives EISDIR, a FIFO
//   without a reader ENXIO, a file the caller may not write EACCES).
// - A symbolic link at the name is replaced, never written through.
// - The new file gets 0600 when `owner_only`; otherwise the permission bits
//   (and, where allowed, the owner) of the file it replaces, or those of a
//   new file (0666 less the umask). It has them before it holds a byte.
//   Where the file system refuses the change of mode, the mode it was
//   created with is kept if it grants nothing beyond that; a wider one
//   fails the write.
// - It is written in full and flushed to the disk under a temporary name in
//   the same directory, renamed over the target, and the directory is
//   flushed too. The temporary has no name at all where the system allows
//   it, or one that never ends in ".json"; every failure removes it, and the
//   next replacement of the same file removes that file's own temporaries
//   whose writer is gone (claim_leftover). A directory that may be written
//   but not read is written by path where no descriptor of it can be had.
// - The file is never written in place: when no temporary can be made (the
//   directory refuses new entries), the call fails and the file stays as it
//   was.
// Errors of opening, linking and renaming carry `path`; errors of writing
// and flushing carry none, as the interpreter's write errors carry none.
error replace_file(const native_string& path, std::string_view content, bool owner_only, const interruption& hook);

// A file replaced by content the caller writes in pieces (an archive too
// large to hold): replace_file's rules, its probe, its temporary beside the
// file (unnamed where the system allows it, so that a kill leaves nothing),
// its flushes and its rename, with the content written through fd(). Until
// commit() the file stays as it was; the temporary goes with the object.
class streamed_replacement {
public:
    streamed_replacement();
    streamed_replacement(const streamed_replacement&) = delete;
    streamed_replacement& operator=(const streamed_replacement&) = delete;
    ~streamed_replacement();

    // Errors carry `path`.
    error open(const native_string& path, bool owner_only, const interruption& hook);
    // The temporary's descriptor, owned by this object (-1 where the layer
    // hands out none).
    int fd() const;
    // Where the layer hands out no descriptors (hands_out_descriptors
    // false): the temporary's path, not yet there, which the caller creates
    // exclusively through the interpreter (its handle, sharing no right to
    // delete, is the writer's claim meanwhile), then calls created(), writes
    // and flushes it, and closes it before commit(). Empty elsewhere.
    const native_string& temporary_path() const;
    void created();
    // Flushes the content, renames it over the file and flushes the
    // directory. Errors of renaming carry the path. Where the caller wrote
    // the temporary itself, `closed` is the identity it had while open:
    // the temporary is claimed again, refused (ENOENT) unless it is still
    // that file, and renamed through the claim.
    error commit(const interruption& hook, const file_identity* closed = nullptr);

    struct state;  // the platform's own

private:
    state* state_;
};

// -- who owns a temporary ---------------------------------------------------------

// The one rule of every sweep of temporaries (the writer's temporary files,
// a profile's temporary copies): a temporary, file or directory, is removed
// only when no live writer owns it. Its writer holds an exclusive advisory
// lock on it for the temporary's whole life, taken right after creating it:
// on POSIX systems flock() on the temporary's own descriptor (a directory's
// too); on Windows the writer's handle, opened without FILE_SHARE_DELETE,
// and for a file LockFileEx as well. The system drops the lock with the
// writer's process, however it ends. A sweeper removes a temporary only
// while it holds that lock itself, taken without waiting, and only once the
// temporary is older than `leftover_age` as well: the age guards the instant
// between the creation and the lock, and never decides alone (a writer
// paused for minutes, or a share whose clock is off, keeps its temporary).
// Where the file system has no locks, nothing is ever judged abandoned.
inline constexpr std::chrono::seconds leftover_age{60};

class temporary_claim {
public:
    temporary_claim() = default;
    temporary_claim(const temporary_claim&) = delete;
    temporary_claim& operator=(const temporary_claim&) = delete;
    ~temporary_claim();

    // Whether the lock is held (false where the file system has none).
    bool held() const { return locked_; }

private:
    friend error claim_new_temporary(const native_string& path, temporary_claim& out, const interruption& hook);
    friend error claim_leftover(const native_string& path, temporary_claim& out, bool& abandoned,
                                const interruption& hook);
    friend error rename_claimed(temporary_claim& claim, const native_string& from, const native_string& to,
                                const interruption& hook);
    friend error rename_claimed_no_replace(temporary_claim& claim, const native_string& from, const native_string& to,
                                           const interruption& hook);
    friend error remove_claimed(temporary_claim& claim, const native_string& path, const interruption& hook);
    std::intptr_t handle_ = -1;  // the platform's descriptor or handle; -1 for none
    bool locked_ = false;
    bool directory_ = false;
};

// The writer's side: locks the temporary (a regular file or a directory) it
// has just created at `path`, for as long as `out` lives; release it only
// once the temporary has been renamed into place or removed. A file system
// without locks leaves `out` unlocked, which is no error (its temporaries
// are then never swept). A link at `path` is refused (ELOOP). Errors (no
// descriptor left, say) carry `path`.
error claim_new_temporary(const native_string& path, temporary_claim& out, const interruption& hook);

// The sweeper's side: whether the temporary at `path`, a regular file or a
// directory and never a link, is a leftover that may go: older than
// `leftover_age` and no writer's lock on it, its lock now taken without
// waiting and held in `out`. While `out` holds it no writer can own it; the
// caller removes it (a directory after emptying it) with remove_claimed
// before letting go. Anything else at `path` (missing, a link, a FIFO, a
// temporary still owned, a file system without locks) is not abandoned and
// no error. Errors carry `path`.
error claim_leftover(const native_string& path, temporary_claim& out, bool& abandoned, const interruption& hook);

// Renames the claimed temporary from `from` to `to` (replacing what stands
// there), keeping the lock: on Windows, a claimed temporary cannot be
// renamed by its name. Errors carry `to`.
error rename_claimed(temporary_claim& claim, const native_string& from, const native_string& to,
                     const interruption& hook);

// As rename_claimed, for a directory put in place: never over anything
// standing at `to` (EEXIST), atomically. Errors carry `to`.
error rename_claimed_no_replace(temporary_claim& claim, const native_string& from, const native_string& to,
                                const interruption& hook);

// Removes the claimed temporary at `path` (a directory only once empty),
// only while `path` still names the very file claimed; one that is no longer
// there is no error. Errors carry `path`.
error remove_claimed(temporary_claim& claim, const native_string& path, const interruption& hook);
// -- files that other programs keep --------------------------------------------------

// The whole content of the file at `path`, only if it is a regular file: a
// symbolic link at the name is not followed, and opening never blocks (a
// FIFO is opened without waiting for a writer, then refused), so a file that
// someone replaced by something else is reported, never waited on. `found`
// tells what was at the name: kind::regular when it was read, unknown when
// nothing was there (the error is then ENOENT). `read` is the file's status
// as it was opened. The file is opened for reading only and, on Windows,
// shared with every writer; one that another program holds without sharing
// fails with that error. Errors of opening carry `path`.
error read_regular_file(const native_string& path, buffer& content, std::size_t limit, kind& found, status& read,
                        const interruption& hook);

// A new file at `path` with `content`, readable by its owner only; the name
// must be free. For temporary copies, which need no durability: nothing else
// ever reads them.
error write_new_file(const native_string& path, std::string_view content, const interruption& hook);

// A directory of this process's own in `parent`, readable by its owner only
// (0700), named `prefix` and a random tag, and held for its whole life with
// an exclusive advisory lock (flock on its descriptor; on Windows its open
// handle), so that a sweep of leftovers can tell it is in use. remove()
// deletes its entries (plain files only) and the directory; the destructor
// does so too, and neither needs the interpreter. Making one first removes
// the leftovers of killed processes beside it: directories of the same
// prefix, untouched for a minute, whose lock can be had without waiting.
class private_directory {
public:
    private_directory() = default;
    private_directory(const private_directory&) = delete;
    private_directory& operator=(const private_directory&) = delete;
    ~private_directory() { remove(); }

    const native_string& path() const { return path_; }
    bool made() const { return !path_.empty(); }
    error remove();

private:
    friend error make_private_directory(const native_string& parent, const native_string& prefix,
                                        private_directory& out, const interruption& hook);
    native_string path_;
    std::intptr_t handle_ = -1;
};

error make_private_directory(const native_string& parent, const native_string& prefix, private_directory& out,
                             const interruption& hook);

// -- directories --------------------------------------------------------------------

error make_directory(const native_string& path, std::uint32_t mode, const interruption& hook);
error remove_file(const native_string& path, const interruption& hook);

// Flushes the directory at `path` to the disk, so that the entries made or
// removed in it survive a power loss. A directory the caller may not open
// for reading, or a file system that cannot flush directories, is no error:
// there is nothing more the caller could do.
error sync_directory(const native_string& path, const interruption& hook);

// A directory opened before an entry in it is made or removed, so that
// flushing that change afterwards asks the system for nothing more: a change
// that happened is never reported as failed for want of a descriptor.
class held_directory {
public:
    held_directory() = default;
    held_directory(const held_directory&) = delete;
    held_directory& operator=(const held_directory&) = delete;
    ~held_directory();

private:
    friend error hold_directory(const native_string& path, held_directory& out, const interruption& hook);
    friend error flush_directory(held_directory& dir, const interruption& hook);
    std::intptr_t handle_ = -1;  // the platform's descriptor or handle; -1 for none
};

// Opens the directory at `path` for a later flush_directory. It fails only
// when the system has no descriptor (or memory) left, or the hook gave up:
// a directory that is not there, or that the caller may not open so, is
// held as one that needs no flush (the change itself then says what is
// wrong, if anything). Errors carry no path.
error hold_directory(const native_string& path, held_directory& out, const interruption& hook);

// Flushes the held directory to the disk, as sync_directory does, without
// opening anything. Errors carry no path.
error flush_directory(held_directory& dir, const interruption& hook);

struct entry {
    native_string name;
    kind type = kind::unknown;
};

// Every entry of the directory but "." and "..", in the system's order; all
// of them or, on an error, none. Errors carry `path`.
error list_directory(const native_string& path, std::vector<entry>& entries, const interruption& hook);

// Whether the directory holds at least one entry but "." and "..".
error has_entry(const native_string& path, bool& found, const interruption& hook);

// Asked, during a walk, about an entry whose status could not be read for a
// reason other than its absence (`means_absent`): returns false to stop the
// walk with `failure` as its result, or true to go on, having set `bytes` to
// what the entry adds to the total.
struct unreadable_entry {
    bool (*decide)(void* context, const native_string& path, const error& failure, std::uint64_t& bytes) = nullptr;
    void* context = nullptr;
};

// The sum of the sizes of the regular files below `top`, as
// `sum(p.stat().st_size for p in top.rglob("*") if p.is_file())` gives it:
// every entry, hidden ones included, in the order rglob visits them; each
// entry's status read through its whole path text with links followed; a
// directory that cannot be listed skipped; symbolic links to directories not
// descended into. Entries whose status means they are absent count nothing;
// `on_unreadable` decides about the others.
error sum_regular_file_sizes(const native_string& top, std::uint64_t& total, const interruption& hook,
                             const unreadable_entry& on_unreadable);

// -- trees written from outside -------------------------------------------------------

// A regular file being written from its start, by its creator alone.
class new_file {
public:
    new_file() = default;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

private:
    friend error create_new_file(const native_string& path, std::uint32_t mode, new_file& out,
                                 const interruption& hook);
    friend error write_new_file(new_file& file, std::string_view data, const interruption& hook);
    friend error close_new_file(new_file& file);
    std::intptr_t handle_ = -1;  // the platform's descriptor or handle; -1 for none
};

// Creates the regular file `path` for writing, with the permission bits
// `mode` whatever the umask (Windows: owner-only where mode is 0600). It
// must not exist: whatever stands at the name, a link included, is neither
// followed nor replaced (EEXIST). Errors carry `path`.
error create_new_file(const native_string& path, std::uint32_t mode, new_file& out, const interruption& hook);

// Appends `data`. Errors carry no path, as the interpreter's write errors.
error write_new_file(new_file& file, std::string_view data, const interruption& hook);

// Closes the file, unflushed (the caller flushes the whole tree at once);
// what closing reports (a deferred write error) is the result. Errors
// carry no path.
error close_new_file(new_file& file);

// Swaps the two entries `a` and `b`, both present, in one step of the
// system's (Linux: renameat2 RENAME_EXCHANGE; macOS: renamex_np
// RENAME_SWAP): a crash leaves either both as they were or both swapped.
// `swapped` false with no error where the system or the file system has no
// such step; nothing changed then. Errors carry `a`.
error exchange_entries(const native_string& a, const native_string& b, bool& swapped, const interruption& hook);

// -- the browser's lock on its user-data directory -------------------------------------

// A Chromium browser keeps a second browser off its user-data directory with
// a lock inside it. On POSIX systems the lock is the symbolic link
// "SingletonLock", whose target is the text "<host>-<pid>" of the browser
// that holds it, with the links "SingletonSocket" and "SingletonCookie"
// beside it. On Windows it is the file "lockfile", which the running browser
// holds open, shared with readers only.
struct browser_lock {
    enum class shape : std::uint8_t {
        none,        // no lock: neither it nor the directory is there
        owner,       // the lock names its owner
        unreadable,  // something stands at the lock's name that names no owner
    };
    shape found = shape::none;
    native_string host;      // the owner's host name (POSIX: as the link has it)
    std::uint64_t pid = 0;   // the owner's process id; 0 where the lock names none
    bool this_host = false;  // the host is this machine
    // For this machine's lock: whether its owner may still be running. False
    // only where it is provably gone: no such process, or one that is no
    // browser on this directory; a process that cannot be told counts.
    bool alive = false;

    // What the lock was when read, for the removal to compare against.
    kind type = kind::unknown;
    std::uint64_t device = 0, inode = 0;
    native_string target;
};

// The lock of the browser's user-data directory `dir`, as it is now. A
// missing directory, or a path that is no directory, holds no lock. Nothing
// that stands at the lock's name is followed. Errors carry a path.
error read_browser_lock(const native_string& dir, browser_lock& out, const interruption& hook);

// Removes the lock that `judged` describes, and the links beside it (never
// what they point to), only while the lock is still the one judged: it is
// read again before each removal (the system offers no compare-and-remove,
// so this narrows the moment in which a browser taking the lock could lose
// it, and on Windows the lock is opened without sharing before it goes).
// `removed` tells whether the lock went; the directory is flushed to the
// disk after anything was removed. A lock that is a directory goes only
// while it is empty. Errors carry a path.
error remove_browser_lock(const native_string& dir, const browser_lock& judged, bool& removed,
                          const interruption& hook);

}  // namespace os

// -- kept trees: walks and copies that never leave their top ---------------------------

namespace os {

// What a tree walk meets, in the order a copy needs: a directory before what
// it holds (`enter`) and again after it (`leave`), so that its times can be
// set once its content is written.
enum class tree_step : std::uint8_t { file, enter, leave };

struct tree_entry {
    tree_step step = tree_step::file;
    native_string relative;  // below the top, parts joined by '/'
    native_string name;      // the last part
    status st;               // as lstat gives it
    std::int64_t atime_ns = 0;
};

// Asked about every regular file and directory below the top before it is
// taken (`relative` as in tree_entry): true leaves it out, with all it holds.
struct tree_filter {
    bool (*leave_out)(void* context, const native_string& relative, kind type) = nullptr;
    void* context = nullptr;

    bool rejects(const native_string& relative, kind type) const {
        return leave_out != nullptr && leave_out(context, relative, type);
    }
};

// A walk of the regular files and directories below `top`: every other kind
// of entry (links, FIFOs, sockets, devices) is passed over, no link is ever
// followed, and every directory is opened from its parent's descriptor, so
// that nothing outside the top is reached even while the tree changes. The
// entries of a directory come sorted by their bytes. The walk keeps its own
// list of open directories (no recursion), one descriptor per level; a tree
// deeper than the process may open fails with EMFILE. An entry that vanishes
// while the walk runs is passed over.
class tree_walk {
public:
    tree_walk();
    tree_walk(const tree_walk&) = delete;
    tree_walk& operator=(const tree_walk&) = delete;
    ~tree_walk();

    // Starts at `top`, which must be a directory and no link. Errors carry
    // `top`.
    error open(const native_string& top, const tree_filter& filter, const interruption& hook);
    // As open, for the directory `name` of the open directory `parent`
    // (POSIX only). Errors carry `name`.
    error open_at(int parent, const native_string& name, const tree_filter& filter, const interruption& hook);
    // The next entry; `done` at the end. Errors carry the entry's path.
    error next(tree_entry& out, bool& done, const interruption& hook);
    // The current file, opened for reading without following a link and
    // without blocking on anything that replaced it; refused (ELOOP,
    // ENXIO, EISDIR ...) when it is no longer the regular file seen. The
    // caller owns the descriptor. Not where the layer hands out none: hold_file.
    error open_file(int& fd, const interruption& hook);
    // Where the layer hands out no descriptors: the current file's path and
    // identity, held open (sharing no right to delete or rename it, so that
    // its name keeps naming it) until the next call of next(), for the
    // interpreter to open by that path. Refused as open_file refuses.
    error hold_file(native_string& path, file_identity& id, const interruption& hook);

    struct state;  // the platform's own

private:
    state* state_;
};

// Copies the kept tree below `from` into the existing, empty directory `to`:
// the directories and regular files tree_walk yields, with their permission
// bits and times (access and modification). With `flush_each`, each file
// and directory is flushed as it is done; otherwise the caller flushes the
// whole (flush_file_system). `to` gets `from`'s own bits and times last.
// Stops with EINTR when the hook gives up. Errors carry the path concerned.
error copy_kept_tree(const native_string& from, const native_string& to, const tree_filter& filter,
                     bool flush_each, const interruption& hook);

// Flushes everything written to the file system that holds `path` in one
// call, where the system has one (Linux: syncfs): far fewer waits than one
// flush per file for a tree of thousands. false where it has none: the
// caller then flushes each file.
bool flush_file_system(const native_string& path, error& failure, const interruption& hook);

// Flushes every regular file and directory of the tree below `top` (a walk
// with nothing left out), for systems without flush_file_system.
error flush_tree(const native_string& top, const interruption& hook);

// Renames the directory `from` to `to`, which must not exist: never over
// anything standing there (EEXIST), atomically where the system can
// (renameat2's RENAME_NOREPLACE, macOS' RENAME_EXCL). Errors carry `to`.
error rename_directory_no_replace(const native_string& from, const native_string& to, const interruption& hook);

// A new directory "<prefix><random tag>.tmp" in `dir`, made with `mode`;
// its name in `name`. Errors carry `dir`.
error make_temporary_directory(const native_string& dir, const native_string& prefix, std::uint32_t mode,
                               native_string& name, const interruption& hook);

// The directory `relative` ('/'-separated parts) below `top`, reached part
// by part from `top` without following a link on the way: its parent, open
// (`parent` owns the descriptor; -1 where the platform has none to give), and
// its last part. `found` is false, and nothing is open, where a part is
// missing, no directory, or a link (top itself included). Errors carry `top`.
// Windows has no directory descriptors: there `parent` is -1, the parts are
// checked by name, and `last` is the directory's whole path.
error open_parent_beneath(const native_string& top, const native_string& relative, int& parent,
                          native_string& last, bool& found, const interruption& hook);

// Closes a descriptor that a call above handed out.
void close_descriptor(int fd);

// The sum of st_size of the regular files below the directory `name` of the
// open directory `parent` (open_parent_beneath), as tree_walk finds them;
// on Windows (`parent` -1) `name` is the directory's whole path.
error kept_tree_size_at(int parent, const native_string& name, std::uint64_t& total, const interruption& hook);

}  // namespace os
