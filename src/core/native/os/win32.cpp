// The platform layer on Windows, on the wide-character Win32 API. Paths are
// the UTF-16 text the interpreter's own conversion gives, handed to the
// system as they stand, so that long paths behave as in the interpreter.
//
// Errors come in the two shapes the interpreter raises on Windows: the os
// functions (stat, mkdir, listdir, unlink, replace) raise with the Windows
// error code ("[WinError 3] ..."), open() and the reads and writes of its
// file objects with the C runtime's errno ("[Errno 2] ..."). Each failure
// here is built in the shape of the call it stands for. The C runtime this
// module links is not the interpreter's, so its errno is never read or set:
// codes come from GetLastError and are mapped here.
#include "native/os/os.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace os {
namespace {

// -- error codes ------------------------------------------------------------------

// The errno that the C runtime's file functions (open, read, write, commit)
// set for a Windows error.
int runtime_errno(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_FAIL_I24:
        case ERROR_DRIVE_LOCKED:
        case ERROR_SEEK_ON_DEVICE:
        case ERROR_NOT_LOCKED:
        case ERROR_LOCK_FAILED:
            return EACCES;
        case ERROR_INVALID_HANDLE:
        case ERROR_INVALID_TARGET_HANDLE:
        case ERROR_DIRECT_ACCESS_HANDLE:
            return EBADF;
        case ERROR_ARENA_TRASHED:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_INVALID_BLOCK:
        case ERROR_NOT_ENOUGH_QUOTA:
            return ENOMEM;
        case ERROR_BAD_ENVIRONMENT:
            return E2BIG;
        case ERROR_BAD_FORMAT:
            return ENOEXEC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NO_PROC_SLOTS:
        case ERROR_MAX_THRDS_REACHED:
        case ERROR_NESTING_NOT_ALLOWED:
            return EAGAIN;
        case ERROR_BROKEN_PIPE:
            return EPIPE;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_WAIT_NO_CHILDREN:
        case ERROR_CHILD_NOT_COMPLETE:
            return ECHILD;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        default:
            break;
    }
    // The device and sharing errors (write protection to sharing buffer
    // exceeded) and the executable-format errors come as ranges.
    if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
    if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN) return ENOEXEC;
    return EINVAL;
}

// The errno that the interpreter's OSError gives for a Windows error (the
// constructor derives it from the winerror; the layer above decides by it).
int interpreter_errno(DWORD code) {
    switch (code) {
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
        default: return runtime_errno(code);
    }
}

// A failure of an os function: errno and winerror, as its OSError has them.
error system_failure(DWORD code) {
    error e;
    e.winerror = code;
    e.code = interpreter_errno(code);
    return e;
}

error system_failure_at(DWORD code, const native_string& path) { return located(system_failure(code), path); }

// A failure of open() or of a file object's read, write or flush: errno only.
error runtime_failure(DWORD code) {
    error e;
    e.code = runtime_errno(code);
    return e;
}

error runtime_failure_at(DWORD code, const native_string& path) { return located(runtime_failure(code), path); }

error interrupted() {
    error e;
    e.code = EINTR;
    return e;
}

// -- handles and paths --------------------------------------------------------------

// An open file handle, closed on every path.
class file_handle {
public:
    file_handle() = default;
    explicit file_handle(HANDLE h) : h_(h) {}
    file_handle(file_handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    file_handle& operator=(file_handle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    ~file_handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up to the caller, who closes it.
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

    // Closes now and reports the failure, which can carry a write error.
    DWORD close() {
        HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
        return h == INVALID_HANDLE_VALUE || CloseHandle(h) ? 0 : GetLastError();
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// An open directory search, closed on every path.
class search_handle {
public:
    explicit search_handle(HANDLE h) : h_(h) {}
    search_handle(const search_handle&) = delete;
    search_handle& operator=(const search_handle&) = delete;
    ~search_handle() {
        if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

bool is_separator(native_char c) { return c == L'\\' || c == L'/'; }

// The path of the entry `name` of the directory `dir`, as os.scandir joins them.
native_string child_path(const native_string& dir, const native_string& name) {
    native_string path = dir;
    if (!path.empty() && !is_separator(path.back()) && path.back() != L':') path += L'\\';
    return path + name;
}

// The last part of a path ("" for one ending in a separator).
native_string last_part(const native_string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1]) && !(i == 2 && path[1] == L':')) --i;
    return path.substr(i);
}

bool is_dot_or_dot_dot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

std::int64_t unix_nanoseconds(const FILETIME& t) {
    // FILETIME counts 100 ns steps since 1601.
    constexpr std::int64_t epoch_difference = 116444736000000000;
    std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - epoch_difference) * 100;
}

std::uint64_t size_of(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// The reparse data of a symbolic link or a junction; the layout comes from
// the driver kit, so the user-mode headers do not have it.
struct link_reparse_data {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    union {
        struct {
            WORD substitute_offset, substitute_length, print_offset, print_length;
            ULONG flags;
            wchar_t names[1];
        } symbolic_link;
        struct {
            WORD substitute_offset, substitute_length, print_offset, print_length;
            wchar_t names[1];
        } mount_point;
    };
};

bool is_link_tag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag == IO_REPARSE_TAG_SYMLINK;
}

// -- brief holds by other processes ---------------------------------------------------

// Another process that has a file open for a moment (a replace of it under
// way, an indexer, a virus scanner) makes opening or replacing it fail. Such
// a failure is tried again with short pauses, for this long in all; what has
// not cleared by then is the answer.
constexpr ULONGLONG patience_ms = 1000;

// Whether `code`, met at `path`, may be such a hold. Access is denied for
// good to a directory opened as a file and to a read-only file; a file whose
// replacement is under way cannot even show its attributes.
bool may_be_held(DWORD code, const native_string& path) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
    if (code != ERROR_ACCESS_DENIED) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

// Runs `attempt` (0 on success, else the Windows error) until it succeeds,
// fails otherwise than by a hold on `path`, or the patience runs out; the
// hook is asked between tries (ERROR_OPERATION_ABORTED when it says stop).
template <class F>
DWORD patiently(const native_string& path, const interruption& hook, F&& attempt) {
    // Short pauses, so that a file another process opens again and again
    // still meets a free moment.
    constexpr DWORD longest_pause_ms = 20;
    ULONGLONG start = GetTickCount64();
    DWORD pause_ms = 2;
    for (;;) {
        DWORD code = attempt();
        if (code == 0 || !may_be_held(code, path)) return code;
        ULONGLONG waited = GetTickCount64() - start;
        if (waited >= patience_ms) return code;
        Sleep(static_cast<DWORD>(pause_ms < patience_ms - waited ? pause_ms : patience_ms - waited));
        if (!hook.keep_going()) return ERROR_OPERATION_ABORTED;
        if (pause_ms < longest_pause_ms) pause_ms *= 2;
    }
}

// -- status ---------------------------------------------------------------------------

// The permission bits the interpreter's stat shows on Windows: everything,
// less the write bits for a read-only file, and execute for directories only.
std::uint32_t permissions_of(DWORD attributes) {
    std::uint32_t bits = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) bits |= 0111;
    return bits;
}

kind kind_of(DWORD attributes, DWORD tag) {
    if (is_link_tag(attributes, tag)) return kind::symlink;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory : kind::regular;
}

status status_of(DWORD attributes, DWORD tag, std::uint64_t size, const FILETIME& written) {
    status out;
    out.type = kind_of(attributes, tag);
    out.permissions = permissions_of(attributes);
    out.size = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : size;
    out.mtime_ns = unix_nanoseconds(written);
    return out;
}

// What a directory listing says about `path` itself, for a file that cannot
// be opened (no permission, or held without sharing), as the interpreter's
// stat falls back to it.
bool status_from_directory(const native_string& path, status& out, DWORD& tag) {
    WIN32_FIND_DATAW data;
    search_handle search(FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!search) return false;
    tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    out = status_of(data.dwFileAttributes, tag, size_of(data.nFileSizeHigh, data.nFileSizeLow), data.ftLastWriteTime);
    return true;
}

// The status of the open file `h`; a device or pipe is told by its type.
DWORD status_of_handle(HANDLE h, status& out, DWORD& tag) {
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return GetLastError();
        out = status{};
        out.type = type == FILE_TYPE_CHAR ? kind::character_device
                   : type == FILE_TYPE_PIPE ? kind::fifo
                                            : kind::unknown;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return GetLastError();
    tag = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag_info;
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info)) return GetLastError();
        tag = tag_info.ReparseTag;
    }
    out = status_of(info.dwFileAttributes, tag, size_of(info.nFileSizeHigh, info.nFileSizeLow), info.ftLastWriteTime);
    return 0;
}

// The interpreter's stat and lstat on Windows: the file opened for its
// attributes only; lstat opens a link (a name surrogate: symbolic link or
// junction) itself, and follows any other reparse point.
error status_at(const native_string& path, bool follow, status& out) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    file_handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr));
    DWORD tag = 0;
    if (!h) {
        DWORD code = GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return system_failure_at(code, path);
        // The entry is there but cannot be opened: its directory tells what
        // it is, unless it is a link that would have to be followed.
        if (!status_from_directory(path, out, tag)) return system_failure_at(code, path);
        if (tag != 0 && (follow || !IsReparseTagNameSurrogate(tag))) return system_failure_at(code, path);
        return {};
    }
    if (DWORD code = status_of_handle(h.get(), out, tag)) return system_failure_at(code, path);
    if (!follow && tag != 0 && !IsReparseTagNameSurrogate(tag)) return status_at(path, true, out);
    return {};
}

// -- the atomic write ---------------------------------------------------------------------

// The byte a temporary file's lock covers: far beyond any content, so that
// the lock (which Windows enforces) never stands in the way of writes.
constexpr DWORD lock_offset_high = 0x7fffffff, lock_offset_low = 0xfffffffe;

// An exclusive lock on the file's lock byte, taken without waiting; 0, or
// the Windows error (ERROR_LOCK_VIOLATION while another handle holds it).
DWORD lock_file_without_waiting(HANDLE h) {
    OVERLAPPED at{};
    at.Offset = lock_offset_low;
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    return GetLastError();
}

// Opens the temporary at `path` without following a link and without
// sharing the right to delete it, so that while the handle lives nobody
// else may remove or rename it. `link` tells that a link stood there.
DWORD open_unshared(const native_string& path, bool& is_directory, bool& link, file_handle& out) {
    link = false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        link = true;
        return 0;
    }
    DWORD access = DELETE | FILE_READ_ATTRIBUTES | (is_directory ? 0 : GENERIC_READ);
    out = file_handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return out ? 0 : GetLastError();
}

// As the interpreter's os.fstat tells it: the 128-bit file id where the file
// system gives one, else the 64-bit index.
DWORD identity_of(HANDLE h, file_identity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return GetLastError();
    id = file_identity{info.dwVolumeSerialNumber, 0, 0};
    FILE_ID_INFO full;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof full)) {
        id.volume = full.VolumeSerialNumber;
        std::memcpy(&id.low, full.FileId.Identifier, 8);
        std::memcpy(&id.high, full.FileId.Identifier + 8, 8);
    }
    if (id.low == 0 && id.high == 0) id.low = size_of(info.nFileIndexHigh, info.nFileIndexLow);
    return 0;
}

// A claimed directory's handle: it shares no right to delete, so nobody
// may remove or rename the directory, yet holds none itself, so that the
// listings inside it (which share no such right, under Wine at least) still
// open. The right is taken only for the rename or the removal
// (deletable_claim).
DWORD open_directory_claim(const native_string& path, file_handle& out) {
    out = file_handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return out ? 0 : GetLastError();
}

// Trades a directory claim for a handle with the right to delete, checked to
// be the same directory: in the instant between, nobody else can take it,
// since a sweep takes only what is older than leftover_age and no writer
// creates an existing name.
DWORD deletable_claim(std::intptr_t& handle, const native_string& path) {
    file_identity claimed, now;
    if (DWORD code = identity_of(reinterpret_cast<HANDLE>(handle), claimed)) return code;
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = -1;
    bool is_directory = false, link = false;
    file_handle h;
    // An indexer or a scanner that looks into the new directory for a
    // moment is waited out.
    if (DWORD code = patiently(path, {}, [&] { return open_unshared(path, is_directory, link, h); })) return code;
    if (link || !is_directory) return ERROR_FILE_NOT_FOUND;
    if (DWORD code = identity_of(h.get(), now)) return code;
    if (now != claimed) return ERROR_FILE_NOT_FOUND;
    handle = reinterpret_cast<std::intptr_t>(h.release());
    return 0;
}

constexpr std::size_t tag_length = 12;
constexpr const wchar_t tag_alphabet[] = L"abcdefghijklmnopqrstuvwxyz234567";
constexpr std::int64_t leftover_age_ns = std::chrono::nanoseconds(leftover_age).count();

// Unpredictable enough for a name that is created exclusively anyway: a
// collision only costs another try.
native_string random_tag() {
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.QuadPart) ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                         counter.fetch_add(0x9e3779b97f4a7c15u);
    // splitmix64's finaliser spreads the bits over the whole tag.
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
    bits ^= bits >> 31;
    native_string tag(tag_length, L'a');
    for (wchar_t& c : tag) {
        c = tag_alphabet[bits & 31];
        bits >>= 5;
    }
    return tag;
}

// ".<name>.", the start of the temporary names of the file `name`: it keeps
// the file's own name (cut short, never inside a surrogate pair, so that
// ".<name>.<tag>.tmp" stays within the usual 255-unit limit) and never ends
// in ".json".
native_string temporary_prefix(const native_string& name) {
    constexpr std::size_t longest_part = 200;
    std::size_t cut = name.size();
    if (cut > longest_part) {
        cut = longest_part;
        if (IS_LOW_SURROGATE(name[cut])) --cut;
    }
    return L"." + name.substr(0, cut) + L".";
}

constexpr std::wstring_view temporary_suffix = L".tmp";

// File names ignore case here, so the temporaries of "A.json" are those of "a.json".
bool same_text_ignoring_case(const wchar_t* a, const wchar_t* b, std::size_t n) {
    return CompareStringOrdinal(a, static_cast<int>(n), b, static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

bool is_temporary_of(const wchar_t* entry, const native_string& prefix) {
    std::size_t n = std::wcslen(entry);
    if (n != prefix.size() + tag_length + temporary_suffix.size()) return false;
    if (!same_text_ignoring_case(entry, prefix.data(), prefix.size())) return false;
    if (std::wstring_view(entry + n - temporary_suffix.size()) != temporary_suffix) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + tag_length; ++i) {
        if (std::wcschr(tag_alphabet, entry[i]) == nullptr) return false;
    }
    return true;
}

std::int64_t now_ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return unix_nanoseconds(now);
}

// Removes the leftovers of writes of this very file whose writer is gone:
// plain files named like its temporaries that no writer holds (see
// claim_leftover). Best effort: a leftover that cannot be judged or removed
// does not stop the write.
void remove_leftovers(const native_string& dir, const native_string& prefix) {
    WIN32_FIND_DATAW data;
    native_string pattern = child_path(dir, prefix + L"*");
    search_handle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH));
    if (!search) return;
    std::int64_t now = now_ns();
    do {
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_temporary_of(data.cFileName, prefix)) continue;
        if (now - unix_nanoseconds(data.ftLastWriteTime) < leftover_age_ns) continue;
        native_string path = child_path(dir, data.cFileName);
        temporary_claim claim;
        bool abandoned = false;
        if (claim_leftover(path, claim, abandoned, {}) || !abandoned) continue;
        (void)remove_claimed(claim, path, {});
    } while (FindNextFileW(search.get(), &data));
}

// Opens the target for writing the way the interpreter's open() would,
// except that it neither creates, nor truncates, nor follows a link at the
// name: whatever that open would refuse (a directory, a read-only file, a
// file another process holds without sharing it) is refused here with its
// error. A missing file is what the write creates; a brief hold by another
// process is waited out.
error probe(const native_string& path, const interruption& hook) {
    DWORD code = patiently(path, hook, [&]() -> DWORD {
        file_handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h) return 0;
        DWORD failure = GetLastError();
        return failure == ERROR_FILE_NOT_FOUND ? 0 : failure;
    });
    if (code == ERROR_OPERATION_ABORTED) return interrupted();
    return code == 0 ? error{} : runtime_failure_at(code, path);
}

DWORD write_all(HANDLE h, std::string_view data, const interruption& hook) {
    pacer pace;
    while (!data.empty()) {
        DWORD chunk = data.size() < (std::size_t{1} << 30) ? static_cast<DWORD>(data.size()) : DWORD{1} << 30;
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
        data.remove_prefix(written);
        if (pace.due() && !hook.keep_going()) return ERROR_OPERATION_ABORTED;
    }
    return 0;
}

// MoveFileExW over the target, written through to the disk before it
// returns; a brief hold of the target is waited out.
DWORD move_over(const native_string& from, const native_string& to, const interruption& hook) {
    return patiently(to, hook, [&]() -> DWORD {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
    });
}

// A temporary file beside the target, created exclusively.
error create_temporary(const native_string& dir, const native_string& prefix, const native_string& target,
                       file_handle& out, native_string& out_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        native_string path = child_path(dir, prefix + random_tag() + native_string(temporary_suffix));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // The handle shares nothing, and the lock byte says the same to
            // a sweep (see claim_leftover).
            out = file_handle(h);
            DWORD code = lock_file_without_waiting(h);
            if (code != 0 && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
                out.close();
                DeleteFileW(path.c_str());
                return runtime_failure_at(code, target);
            }
            out_path = std::move(path);
            return {};
        }
        DWORD code = GetLastError();
        // What open() of the target would have said: the directory refuses
        // the new entry, or is not there.
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return runtime_failure_at(code, target);
    }
    return runtime_failure_at(ERROR_FILE_EXISTS, target);
}

// Filled, flushed, closed and renamed over the target; the temporary is
// removed on every failure.
error write_and_rename(const native_string& path, const native_string& dir, const native_string& prefix,
                       std::string_view content, const interruption& hook) {
    file_handle file;
    native_string temporary;
    if (error e = create_temporary(dir, prefix, path, file, temporary)) return e;
    auto discard = [&](error e) {
        file.close();
        DeleteFileW(temporary.c_str());
        return e;
    };
    if (DWORD code = write_all(file.get(), content, hook)) {
        return discard(code == ERROR_OPERATION_ABORTED ? interrupted() : runtime_failure(code));
    }
    if (!FlushFileBuffers(file.get())) return discard(runtime_failure(GetLastError()));
    if (DWORD code = file.close()) return discard(runtime_failure(code));
    if (DWORD code = move_over(temporary, path, hook)) {
        return discard(code == ERROR_OPERATION_ABORTED ? interrupted() : system_failure_at(code, path));
    }
    return {};
}

// -- walks --------------------------------------------------------------------------------

// One directory's entries through FindFirstFileExW, "." and ".." left out.
class directory_listing {
public:
    // Opens the listing of `dir`; 0, or the Windows error. A directory with
    // nothing in it at all (a drive's root) is an empty listing.
    DWORD open(const native_string& dir) {
        native_string pattern = dir;
        pattern += (!pattern.empty() && (is_separator(pattern.back()) || pattern.back() == L':')) ? L"*.*" : L"\\*.*";
        search_ = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
        if (search_ != INVALID_HANDLE_VALUE) return 0;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            done_ = true;
            return 0;
        }
        return code;
    }
    directory_listing() = default;
    directory_listing(const directory_listing&) = delete;
    directory_listing& operator=(const directory_listing&) = delete;
    ~directory_listing() {
        if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
    }

    // The next entry; false at the end, or on an error (then `failure` is set).
    bool next(const WIN32_FIND_DATAW*& out, DWORD& failure) {
        failure = 0;
        while (!done_) {
            if (started_ && !FindNextFileW(search_, &data_)) {
                DWORD code = GetLastError();
                if (code != ERROR_NO_MORE_FILES) failure = code;
                done_ = true;
                return false;
            }
            started_ = true;
            if (is_dot_or_dot_dot(data_.cFileName)) continue;
            out = &data_;
            return true;
        }
        return false;
    }

private:
    HANDLE search_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_{};
    bool started_ = false;
    bool done_ = false;
};

DWORD reparse_tag(const WIN32_FIND_DATAW& data) {
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// What a listing says of an entry's kind; other reparse points than links
// (junctions, cloud placeholders) are left for a status call to tell.
kind kind_of_entry(const WIN32_FIND_DATAW& data) {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ? kind::symlink : kind::unknown;
    }
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory : kind::regular;
}

}  // namespace

// The failures after which pathlib's queries answer False on Windows: the
// path is not there, a part of it is not a directory, or it names nothing
// the system could find (a bad name, a drive not ready).
bool means_absent(const error& e) {
    if (e.no_memory || e.code == EINTR) return false;
    return e.code == ENOENT || e.code == ENOTDIR || e.code == EBADF || e.winerror == ERROR_NOT_READY ||
           e.winerror == ERROR_INVALID_NAME || e.winerror == ERROR_CANT_RESOLVE_FILENAME;
}

// The system's message as the interpreter words an OSError: for a Windows
// error, its text less the line break and full stop at the end; for an
// errno, the C runtime's text (the same table in every Windows C runtime).
std::string describe(const error& e) {
    if (e.winerror == 0) return std::strerror(e.code);
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, e.winerror, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "Windows Error 0x%lx", static_cast<unsigned long>(e.winerror));
        return fallback;
    }
    while (n > 0 && (text[n - 1] <= L' ' || text[n - 1] == L'.')) --n;
    // The layer above decodes the text as the interpreter's locale does: the
    // ANSI code page.
    std::string out;
    int size = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    }
    LocalFree(text);
    return out;
}

error stat(const native_string& path, status& out, const interruption&) { return status_at(path, true, out); }

error lstat(const native_string& path, status& out, const interruption&) { return status_at(path, false, out); }

// Paths are never resolved here natively, so nothing asks this.
bool is_directory_without_links(const native_string&, const interruption&) { return false; }

bool folds_case(const native_string&, const interruption&) { return true; }

// As the interpreter's readlink: the link's substitute name, with the NT
// prefix "\??\" written as "\\?\".
error read_link(const native_string& path, native_string& target, const interruption&) {
    file_handle h(CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return system_failure_at(GetLastError(), path);
    alignas(link_reparse_data) unsigned char raw[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD returned = 0;
    if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, raw, sizeof raw, &returned, nullptr)) {
        return system_failure_at(GetLastError(), path);
    }
    const auto* data = reinterpret_cast<const link_reparse_data*>(raw);
    const wchar_t* names;
    if (data->tag == IO_REPARSE_TAG_SYMLINK) {
        names = data->symbolic_link.names;
    } else if (data->tag == IO_REPARSE_TAG_MOUNT_POINT) {
        names = data->mount_point.names;
    } else {
        return system_failure_at(ERROR_NOT_A_REPARSE_POINT, path);
    }
    // Both kinds start with the same four offsets and lengths.
    const auto& where = data->symbolic_link;
    target.assign(names + where.substitute_offset / sizeof(wchar_t), where.substitute_length / sizeof(wchar_t));
    if (target.size() > 4 && target.compare(0, 4, L"\\??\\") == 0) target[1] = L'\\';
    return {};
}

error current_directory(native_string& out) {
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    for (;;) {
        if (needed == 0) return system_failure(GetLastError());
        native_string buffer(needed, L'\0');
        DWORD n = GetCurrentDirectoryW(needed, buffer.data());
        if (n == 0) return system_failure(GetLastError());
        if (n < needed) {
            buffer.resize(n);
            out = std::move(buffer);
            return {};
        }
        needed = n;
    }
}

// ntpath.dirname: the drive or UNC share and root stay whole; the separators
// before the last part are dropped unless they are the root.
native_string directory_part(const native_string& path) {
    std::size_t root_end = 0;
    auto separator_at = [&](std::size_t i) { return i < path.size() && is_separator(path[i]); };
    if (separator_at(0)) {
        if (separator_at(1)) {
            // \\server\share or \\?\UNC\server\share, and device paths
            // \\.\device or \\?\device: the drive runs to the second
            // separator after its start.
            static constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
            bool long_unc = path.size() >= unc.size() &&
                            CompareStringOrdinal(path.data(), static_cast<int>(unc.size()), unc.data(),
                                                 static_cast<int>(unc.size()), TRUE) == CSTR_EQUAL;
            std::size_t start = long_unc ? unc.size() : 2;
            std::size_t first = start;
            while (first < path.size() && !is_separator(path[first])) ++first;
            if (first >= path.size()) return path;
            std::size_t second = first + 1;
            while (second < path.size() && !is_separator(path[second])) ++second;
            if (second >= path.size()) return path;
            root_end = second + 1;
        } else {
            root_end = 1;
        }
    } else if (path.size() >= 2 && path[1] == L':') {
        root_end = separator_at(2) ? 3 : 2;
    }
    std::size_t i = path.size();
    while (i > root_end && !is_separator(path[i - 1])) --i;
    std::size_t head_end = i;
    while (head_end > root_end && is_separator(path[head_end - 1])) --head_end;
    return path.substr(0, head_end);
}

// -- reading ---------------------------------------------------------------------------

// Reads `h` to its end into `content`, having room for `expected` bytes
// first and growing up to `limit`.
static error read_to_end(HANDLE h, buffer& content, std::size_t limit, std::uint64_t expected,
                         const interruption& hook) {
    if (expected > limit || !content.reserve(static_cast<std::size_t>(expected))) return out_of_memory();
    std::size_t used = 0;
    pacer pace;
    for (;;) {
        if (used == content.capacity()) {
            if (content.capacity() >= limit) return out_of_memory();
            std::size_t grown = content.capacity() > limit / 2 ? limit : content.capacity() * 2;
            if (!content.reserve(grown)) return out_of_memory();
        }
        std::size_t room = content.capacity() - used;
        DWORD chunk = room < (std::size_t{1} << 30) ? static_cast<DWORD>(room) : DWORD{1} << 30;
        DWORD n = 0;
        if (!ReadFile(h, content.data() + used, chunk, &n, nullptr)) {
            DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) break;  // the writer went away: the end, as read() sees it
            return runtime_failure(code);
        }
        if (n == 0) break;
        used += n;
        if (pace.due() && !hook.keep_going()) return interrupted();
    }
    content.set_size(used);
    return {};
}

// As open() and read() of the interpreter: opened for reading with reads
// and writes of others shared; a directory is refused as open() refuses it.
// Unlike open(), a brief hold by another process (a replace of the file
// under way) is waited out, so that a reader never takes the moment of a
// replacement for an unreadable file; and the file may be replaced while it
// is read (the read goes on in the file it opened), so that a reader never
// holds up a writer.
error read_file(const native_string& path, buffer& content, std::size_t limit, const interruption& hook) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    file_handle h;
    DWORD code = patiently(path, hook, [&]() -> DWORD {
        h = file_handle(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
        return h ? 0 : GetLastError();
    });
    if (code == ERROR_OPERATION_ABORTED) return interrupted();
    if (code != 0) return runtime_failure_at(code, path);

    // Room for the whole file and one byte more, so that the end shows
    // without growing; what does not know its size starts small.
    constexpr std::size_t first_chunk = 8192;
    std::uint64_t expected = first_chunk;
    LARGE_INTEGER size;
    if (GetFileType(h.get()) == FILE_TYPE_DISK && GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
        expected = static_cast<std::uint64_t>(size.QuadPart) + 1;
    }
    return read_to_end(h.get(), content, limit, expected, hook);
}

// -- writing ----------------------------------------------------------------------------

// Permission bits do not apply: the new file takes the access rules its
// folder hands down, as a file that open() creates does.
error replace_file(const native_string& path, std::string_view content, bool owner_only, const interruption& hook) {
    (void)owner_only;
    if (error e = probe(path, hook)) return e;
    native_string dir = directory_part(path);
    native_string prefix = temporary_prefix(last_part(path));
    if (dir.empty()) dir = L".";
    remove_leftovers(dir, prefix);
    return write_and_rename(path, dir, prefix, content, hook);
}

// -- who owns a temporary ---------------------------------------------------------------

temporary_claim::~temporary_claim() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

error claim_new_temporary(const native_string& path, temporary_claim& out, const interruption&) {
    bool is_directory = false, link = false;
    file_handle h;
    if (DWORD code = open_unshared(path, is_directory, link, h)) return runtime_failure_at(code, path);
    if (link) {
        error e;
        e.code = ELOOP;
        return located(e, path);
    }
    // The unshared handle is the claim; a file's lock byte tells it too,
    // where the file system has byte locks.
    if (is_directory) {
        if (DWORD code = open_directory_claim(path, h)) return runtime_failure_at(code, path);
    } else {
        DWORD code = lock_file_without_waiting(h.get());
        if (code != 0 && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
            return runtime_failure_at(code, path);
        }
    }
    if (out.handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle_));
    out.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    out.locked_ = true;
    out.directory_ = is_directory;
    return {};
}

error claim_leftover(const native_string& path, temporary_claim& out, bool& abandoned, const interruption&) {
    abandoned = false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {};
    if (now_ns() - unix_nanoseconds(data.ftLastWriteTime) < leftover_age_ns) return {};
    bool is_directory = false, link = false;
    file_handle h;
    // A writer's handle shares no right to delete: the open fails while
    // it lives (ERROR_SHARING_VIOLATION), as it does for any other refusal.
    if (DWORD code = open_unshared(path, is_directory, link, h)) {
        return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_TOO_MANY_OPEN_FILES ? runtime_failure_at(code, path)
                                                                                     : error{};
    }
    if (link) return {};
    if (!is_directory && lock_file_without_waiting(h.get()) != 0) return {};
    if (is_directory && open_directory_claim(path, h) != 0) return {};
    if (out.handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle_));
    out.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    out.locked_ = abandoned = true;
    out.directory_ = is_directory;
    return {};
}

namespace {

// Through the claimed handle itself (opened with the right to delete): its
// name cannot be used while the claim shares no such right.
error rename_by_handle(HANDLE claimed, const native_string& to, bool replace) {
    // FILE_RENAME_INFO ends in the new name, of a length its field gives.
    std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    std::unique_ptr<char[]> storage(new (std::nothrow) char[bytes]());
    if (!storage) return out_of_memory();
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(claimed, FileRenameInfo, info, static_cast<DWORD>(bytes))) {
        return system_failure_at(GetLastError(), to);
    }
    return {};
}

}  // namespace

namespace {

// A directory's claim takes the right to delete for the rename only, and
// is a plain directory claim again afterwards, under the name it then has
// (so that a failed rename leaves a directory its writer can still empty).
error rename_claim(std::intptr_t& handle, bool& locked, bool directory, const native_string& from,
                   const native_string& to, bool replace) {
    if (directory) {
        if (DWORD code = deletable_claim(handle, from)) return system_failure_at(code, to);
    }
    error renamed = rename_by_handle(reinterpret_cast<HANDLE>(handle), to, replace);
    if (directory) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        file_handle h;
        handle = open_directory_claim(renamed ? from : to, h) == 0 ? reinterpret_cast<std::intptr_t>(h.release()) : -1;
        locked = handle != -1;
    }
    return renamed;
}

}  // namespace

error rename_claimed(temporary_claim& claim, const native_string& from, const native_string& to, const interruption&) {
    return rename_claim(claim.handle_, claim.locked_, claim.directory_, from, to, true);
}

error rename_claimed_no_replace(temporary_claim& claim, const native_string& from, const native_string& to,
                                const interruption&) {
    return rename_claim(claim.handle_, claim.locked_, claim.directory_, from, to, false);
}

error remove_claimed(temporary_claim& claim, const native_string& path, const interruption&) {
    // Through the claimed handle itself: it is the very file claimed,
    // whatever the name holds by now.
    if (claim.handle_ == -1) return {};
    if (claim.directory_) {
        if (DWORD code = deletable_claim(claim.handle_, path)) {
            return code == ERROR_FILE_NOT_FOUND ? error{} : system_failure_at(code, path);
        }
    }
    FILE_DISPOSITION_INFO info{TRUE};
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(claim.handle_), FileDispositionInfo, &info, sizeof info)) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? error{} : system_failure_at(code, path);
    }
    return {};
}

// -- files that other programs keep ------------------------------------------------------

error read_regular_file(const native_string& path, buffer& content, std::size_t limit, kind& found, status& read,
                        const interruption& hook) {
    found = kind::unknown;
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // No patience here: a browser holds its store for as long as it runs.
    file_handle h(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return runtime_failure_at(GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return runtime_failure(GetLastError());
    DWORD tag = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag_info;
        if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
            tag = tag_info.ReparseTag;
        }
    }
    read = status_of(info.dwFileAttributes, tag, size_of(info.nFileSizeHigh, info.nFileSizeLow),
                     info.ftLastWriteTime);
    found = read.type;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && found == kind::regular) found = kind::unknown;
    if (found != kind::regular || GetFileType(h.get()) != FILE_TYPE_DISK) {
        if (found == kind::regular) found = kind::unknown;
        return {};
    }
    std::uint64_t expected = read.size + 1;
    return read_to_end(h.get(), content, limit, expected, hook);
}

error write_new_file(const native_string& path, std::string_view content, const interruption& hook) {
    file_handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return runtime_failure_at(GetLastError(), path);
    if (DWORD code = write_all(h.get(), content, hook)) {
        return code == ERROR_OPERATION_ABORTED ? interrupted() : runtime_failure(code);
    }
    if (DWORD code = h.close()) return runtime_failure(code);
    return {};
}

namespace {

bool is_private_name(const wchar_t* name, const native_string& prefix) {
    std::size_t n = std::wcslen(name);
    if (n != prefix.size() + tag_length || native_string(name, prefix.size()) != prefix) return false;
    for (std::size_t i = prefix.size(); i < n; ++i) {
        if (std::wcschr(tag_alphabet, name[i]) == nullptr) return false;
    }
    return true;
}

// Deletes the plain files in `dir`; the first failure's code, or 0.
DWORD remove_entries(const native_string& dir) {
    WIN32_FIND_DATAW data;
    native_string pattern = child_path(dir, L"*");
    search_handle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    DWORD first = 0;
    if (!search) return 0;
    do {
        if (is_dot_or_dot_dot(data.cFileName)) continue;
        if (!DeleteFileW(child_path(dir, data.cFileName).c_str()) && first == 0) first = GetLastError();
    } while (FindNextFileW(search.get(), &data));
    return first;
}

// The private directories of killed processes: named so, untouched for a
// minute, and not held (a live one's handle refuses an open without sharing).
// Best effort.
void remove_private_leftovers(const native_string& parent, const native_string& prefix) {
    WIN32_FIND_DATAW data;
    native_string pattern = child_path(parent, prefix + L"*");
    search_handle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!search) return;
    std::int64_t now = now_ns();
    do {
        DWORD attributes = data.dwFileAttributes;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_private_name(data.cFileName, prefix)) continue;
        if (now - unix_nanoseconds(data.ftLastWriteTime) < leftover_age_ns) continue;
        native_string path = child_path(parent, data.cFileName);
        file_handle held(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr));
        if (!held) continue;
        DWORD failed = remove_entries(path);
        held.close();
        if (failed == 0) RemoveDirectoryW(path.c_str());
    } while (FindNextFileW(search.get(), &data));
}

}  // namespace

error make_private_directory(const native_string& parent, const native_string& prefix, private_directory& out,
                             const interruption& hook) {
    out.remove();
    remove_private_leftovers(parent, prefix);
    for (int attempt = 0; attempt < 100; ++attempt) {
        native_string path = child_path(parent, prefix + random_tag());
        if (error e = make_directory(path, 0700, hook)) {
            if (e.winerror == ERROR_ALREADY_EXISTS || e.winerror == ERROR_FILE_EXISTS) continue;
            return e;
        }
        out.path_ = path;
        // Open, and shared with no one who would delete it, for its whole life.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error e = system_failure_at(GetLastError(), path);
            out.remove();
            return e;
        }
        out.handle_ = reinterpret_cast<std::intptr_t>(h);
        return {};
    }
    return system_failure_at(ERROR_ALREADY_EXISTS, parent);
}

error private_directory::remove() {
    if (path_.empty()) return {};
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    error result;
    if (DWORD code = remove_entries(path_)) result = system_failure_at(code, path_);
    if (!RemoveDirectoryW(path_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND && !result) {
        result = system_failure_at(GetLastError(), path_);
    }
    path_.clear();
    return result;
}

// -- directories ------------------------------------------------------------------------

// As the interpreter's mkdir: a mode of 0700 makes the directory private
// (full control for its owner, the system and administrators, nothing
// inherited from above); any other mode gives the default access rules.
error make_directory(const native_string& path, std::uint32_t mode, const interruption&) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_ATTRIBUTES* security = nullptr;
    if (mode == 0700) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)",
                                                                  SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
                                                                  nullptr)) {
            return system_failure(GetLastError());
        }
        security = &attributes;
    }
    BOOL made = CreateDirectoryW(path.c_str(), security);
    DWORD code = made ? 0 : GetLastError();
    if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
    return made ? error{} : system_failure_at(code, path);
}

// As the interpreter's unlink: a link to a directory (symbolic link or
// junction) is removed as the directory entry it is, never what it points to.
error remove_file(const native_string& path, const interruption&) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    bool directory_link = false;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW data;
        search_handle search(FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
        directory_link = search && (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                    data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    }
    BOOL removed = directory_link ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed ? error{} : system_failure_at(GetLastError(), path);
}

// Flushes the directory's entries where the file system allows it; a
// directory that cannot be opened for that, or that cannot be flushed, is
// passed over (renames are written through already).
error sync_directory(const native_string& path, const interruption&) {
    file_handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return system_failure_at(code, path);
        return {};
    }
    FlushFileBuffers(h.get());
    return {};
}

held_directory::~held_directory() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Only a system out of handles or memory refuses the hold; any other failure
// to open the directory for flushing passes the flush over, as
// sync_directory does.
error hold_directory(const native_string& path, held_directory& out, const interruption&) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        if (out.handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle_));
        out.handle_ = reinterpret_cast<std::intptr_t>(h);
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
        code == ERROR_NO_SYSTEM_RESOURCES) {
        return system_failure(code);
    }
    return {};
}

error flush_directory(held_directory& dir, const interruption&) {
    if (dir.handle_ != -1) FlushFileBuffers(reinterpret_cast<HANDLE>(dir.handle_));
    return {};
}

error list_directory(const native_string& path, std::vector<entry>& entries, const interruption& hook) {
    entries.clear();
    directory_listing listing;
    if (DWORD code = listing.open(path)) return system_failure_at(code, path);
    const WIN32_FIND_DATAW* data;
    DWORD failure = 0;
    pacer pace;
    while (listing.next(data, failure)) {
        entries.push_back({data->cFileName, kind_of_entry(*data)});
        if (pace.due() && !hook.keep_going()) {
            entries.clear();
            return interrupted();
        }
    }
    if (failure) {
        entries.clear();
        return system_failure_at(failure, path);
    }
    return {};
}

error has_entry(const native_string& path, bool& found, const interruption&) {
    directory_listing listing;
    if (DWORD code = listing.open(path)) return system_failure_at(code, path);
    const WIN32_FIND_DATAW* data;
    DWORD failure = 0;
    found = listing.next(data, failure);
    if (failure) return system_failure_at(failure, path);
    return {};
}

// As rglob("*") walks on Windows: each directory listed whole, its entries
// taken in listing order, its subdirectories after it, the last found first.
// An entry is a directory to descend into unless it is a symbolic link
// (junctions are descended into, as rglob does). A plain entry's size comes
// from the listing; a reparse point's status is read with links followed.
error sum_regular_file_sizes(const native_string& top, std::uint64_t& total, const interruption& hook,
                             const unreadable_entry& on_unreadable) {
    total = 0;
    std::vector<native_string> pending{top};
    pacer pace;
    while (!pending.empty()) {
        native_string dir = std::move(pending.back());
        pending.pop_back();
        directory_listing listing;
        if (listing.open(dir) != 0) continue;
        const WIN32_FIND_DATAW* data;
        DWORD failure = 0;
        std::vector<native_string> subdirectories;
        while (listing.next(data, failure)) {
            if (pace.due() && !hook.keep_going()) return interrupted();
            native_string path = child_path(dir, data->cFileName);
            DWORD attributes = data->dwFileAttributes;
            DWORD tag = reparse_tag(*data);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link_tag(attributes, tag)) {
                subdirectories.push_back(path);
            }
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) total += size_of(data->nFileSizeHigh, data->nFileSizeLow);
                continue;
            }
            status st;
            error e = status_at(path, true, st);
            if (!e) {
                if (st.type == kind::regular) total += st.size;
            } else if (!means_absent(e)) {
                std::uint64_t bytes = 0;
                if (on_unreadable.decide == nullptr || !on_unreadable.decide(on_unreadable.context, path, e, bytes)) {
                    return e;
                }
                total += bytes;
            }
        }
        // A directory whose listing breaks off is taken as far as it went.
        for (auto& sub : subdirectories) pending.push_back(std::move(sub));
    }
    return {};
}

}  // namespace os

// -- the browser's lock ----------------------------------------------------------------

namespace os {
namespace {

constexpr const wchar_t lock_file_name[] = L"lockfile";

// This machine's name, as the interpreter's socket.gethostname() has it.
native_string this_host_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    native_string name(size, L'\0');
    if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
    name.resize(size);
    return name;
}

// Whether `path` is a directory: 0 with `is_directory` set, or the Windows
// error (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it is not there).
DWORD directory_status(const native_string& path, bool& is_directory) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
}

bool is_not_there(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_DIRECTORY;
}

}  // namespace

// The running browser holds the lock open and shares it with readers only:
// an open that shares nothing fails while any process holds it. Wine keeps
// that rule between its processes (a sharing violation). Anything else that
// keeps the file from being opened (access denied to it, a deletion under
// way) cannot tell, and counts as held.
error read_browser_lock(const native_string& dir, browser_lock& out, const interruption&) {
    out = browser_lock{};
    bool is_directory = false;
    if (DWORD code = directory_status(dir, is_directory)) {
        return is_not_there(code) ? error{} : system_failure_at(code, dir);
    }
    if (!is_directory) return {};
    native_string path = child_path(dir, lock_file_name);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        return is_not_there(code) ? error{} : system_failure_at(code, path);
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        out.found = browser_lock::shape::unreadable;
        out.type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kind::symlink : kind::directory;
        return {};
    }
    file_handle probe(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!probe && is_not_there(GetLastError())) return {};  // its owner closed it just now
    out.found = browser_lock::shape::owner;
    out.type = kind::regular;
    out.host = this_host_name();
    out.this_host = true;
    out.alive = !probe;
    return {};
}

// The lock file is opened without sharing and marked for deletion, so it
// goes only while no process holds it, and nobody can open it in between.
error remove_browser_lock(const native_string& dir, const browser_lock& judged, bool& removed,
                          const interruption& hook) {
    removed = false;
    native_string path = child_path(dir, lock_file_name);
    held_directory held;
    if (error e = hold_directory(dir, held, hook)) return located(e, dir);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        return is_not_there(code) ? error{} : system_failure_at(code, path);
    }
    kind now = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kind::symlink
               : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? kind::directory
                                                           : kind::regular;
    if (now != judged.type) return {};
    if (now == kind::directory) {
        if (!RemoveDirectoryW(path.c_str())) {
            DWORD code = GetLastError();
            if (code == ERROR_DIR_NOT_EMPTY || is_not_there(code)) return {};
            return system_failure_at(code, path);
        }
    } else if (now == kind::symlink) {
        // The link itself goes, never what it points to.
        if (error e = remove_file(path, hook)) return means_absent(e) ? error{} : e;
    } else {
        file_handle h(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
        if (!h) {
            DWORD code = GetLastError();
            if (code == ERROR_SHARING_VIOLATION || is_not_there(code)) return {};
            return system_failure_at(code, path);
        }
        FILE_DISPOSITION_INFO disposition{TRUE};
        if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
            return system_failure_at(GetLastError(), path);
        }
        if (DWORD code = h.close()) return system_failure_at(code, path);
    }
    removed = true;
    return flush_directory(held, hook);
}

// -- trees written from outside -------------------------------------------------------

new_file::~new_file() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

error create_new_file(const native_string& path, std::uint32_t mode, new_file& out, const interruption&) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_ATTRIBUTES* security = nullptr;
    if ((mode & 077) == 0) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                                  SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
                                                                  nullptr)) {
            return system_failure(GetLastError());
        }
        security = &attributes;
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (security) LocalFree(attributes.lpSecurityDescriptor);
    if (h == INVALID_HANDLE_VALUE) return system_failure_at(code, path);
    if (out.handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out.handle_));
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return {};
}

error write_new_file(new_file& file, std::string_view data, const interruption& hook) {
    if (DWORD code = write_all(reinterpret_cast<HANDLE>(file.handle_), data, hook)) {
        return code == ERROR_OPERATION_ABORTED ? interrupted() : runtime_failure(code);
    }
    return {};
}

error close_new_file(new_file& file) {
    file_handle h(reinterpret_cast<HANDLE>(std::exchange(file.handle_, -1)));
    if (DWORD code = h.close()) return runtime_failure(code);
    return {};
}

// Windows has no swap of two directories in one step.
error exchange_entries(const native_string&, const native_string&, bool& swapped, const interruption&) {
    swapped = false;
    return {};
}


}  // namespace os

// -- kept trees ----------------------------------------------------------------------

// Windows has no directory descriptors: the walk, the copy and the flushes
// name every entry by its whole path, never follow a reparse point, and hand
// the interpreter paths it opens itself (hands_out_descriptors), each held
// in place meanwhile by a handle that shares no right to delete or rename.
namespace os {
namespace {

error failure_of_errno(int code) {
    error e;
    e.code = code;
    return e;
}

FILETIME filetime_of(std::int64_t unix_ns) {
    constexpr std::int64_t epoch_difference = 116444736000000000;
    std::int64_t ticks = unix_ns / 100 + epoch_difference;
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
    t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return t;
}

bool is_gone(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
           code == ERROR_INVALID_NAME;
}

// The walked file at `path`, opened without following a reparse point and
// refused (ENOENT, ELOOP, ENXIO) where it is no longer the regular file the
// listing showed. Sharing reading and writing, never deleting: while the
// handle lives, its name names it.
error open_walked_file(const native_string& path, DWORD access, file_handle& out) {
    out = file_handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
    if (!out) {
        DWORD code = GetLastError();
        return located(is_gone(code) ? failure_of_errno(ENOENT) : runtime_failure(code), path);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(out.get(), &info)) return runtime_failure_at(GetLastError(), path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return located(failure_of_errno(ELOOP), path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return located(failure_of_errno(ENXIO), path);
    return {};
}

// '/'-separated parts below `top` as a Windows path.
native_string below(const native_string& top, const native_string& relative) {
    native_string part = relative;
    std::replace(part.begin(), part.end(), L'/', L'\\');
    return child_path(top, part);
}

// Sets the access and modification times of the file or directory at `path`.
error set_times(const native_string& path, std::int64_t atime_ns, std::int64_t mtime_ns) {
    file_handle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return system_failure_at(GetLastError(), path);
    FILETIME accessed = filetime_of(atime_ns), written = filetime_of(mtime_ns);
    if (!SetFileTime(h.get(), nullptr, &accessed, &written)) return system_failure_at(GetLastError(), path);
    return {};
}

}  // namespace

// -- the streamed replacement: the interpreter writes its temporary ----------------

struct streamed_replacement::state {
    native_string path, dir, temporary;
    bool created = false;
    file_handle claim;  // taken again once the interpreter closed the file
};

streamed_replacement::streamed_replacement() : state_(new state) {}

streamed_replacement::~streamed_replacement() {
    if (state_->claim) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(state_->claim.get(), FileDispositionInfo, &disposition, sizeof disposition);
    } else if (state_->created) {
        DeleteFileW(state_->temporary.c_str());
    }
    delete state_;
}

// The probe and the sweep of the file's own leftovers as replace_file's;
// the temporary's name is chosen here and created by the caller.
error streamed_replacement::open(const native_string& path, bool owner_only, const interruption& hook) {
    (void)owner_only;  // as replace_file: the folder's access rules apply
    state& s = *state_;
    s.path = path;
    native_string name = last_part(path);
    if (name.empty() || name == L"." || name == L"..") return located(failure_of_errno(EISDIR), path);
    if (error e = probe(path, hook)) return e;
    s.dir = directory_part(path);
    if (s.dir.empty()) s.dir = L".";
    native_string prefix = temporary_prefix(name);
    remove_leftovers(s.dir, prefix);
    s.temporary = child_path(s.dir, prefix + random_tag() + native_string(temporary_suffix));
    return {};
}

int streamed_replacement::fd() const { return -1; }

const native_string& streamed_replacement::temporary_path() const { return state_->temporary; }

void streamed_replacement::created() { state_->created = true; }

error streamed_replacement::commit(const interruption& hook, const file_identity* closed) {
    state& s = *state_;
    if (!s.created || closed == nullptr) return located(failure_of_errno(EBADF), s.path);
    bool is_directory = false, link = false;
    if (DWORD code = open_unshared(s.temporary, is_directory, link, s.claim)) return runtime_failure_at(code, s.path);
    file_identity now;
    if (link || is_directory || identity_of(s.claim.get(), now) != 0 || now != *closed) {
        // Not the file the interpreter wrote: it stays as it is.
        s.claim = file_handle{};
        s.created = false;
        return located(failure_of_errno(ENOENT), s.path);
    }
    DWORD code = patiently(s.path, hook, [&]() -> DWORD {
        error e = rename_by_handle(s.claim.get(), s.path, true);
        return e ? (e.winerror != 0 ? e.winerror : ERROR_ACCESS_DENIED) : 0;
    });
    if (code == ERROR_OPERATION_ABORTED) return interrupted();
    if (code != 0) return system_failure_at(code, s.path);
    s.claim.close();
    s.created = false;
    return sync_directory(s.dir, hook);
}

// -- the walk ------------------------------------------------------------------------

// Every entry is named by its whole path, and any reparse point (symbolic
// link, junction, mount point, placeholder) is passed over as the listing
// shows it, never followed.
struct tree_walk::state {
    struct found {
        native_string name;
        DWORD attributes = 0;
        std::uint64_t size = 0;
        FILETIME written{}, accessed{};
    };
    struct level {
        native_string path, relative, name;
        std::vector<found> entries;
        std::size_t next = 0;
        status st;
        std::int64_t atime_ns = 0;
    };
    native_string top;
    tree_filter filter;
    std::vector<level> levels;
    pacer pace;
    native_string file_path;  // the current file's, where the last step was one
    file_handle held;         // hold_file's

    DWORD push(const native_string& path, const native_string& relative, const native_string& name) {
        level next;
        directory_listing listing;
        if (DWORD code = listing.open(path)) return code;
        const WIN32_FIND_DATAW* data;
        DWORD failure = 0;
        while (listing.next(data, failure)) {
            next.entries.push_back({data->cFileName, data->dwFileAttributes,
                                    size_of(data->nFileSizeHigh, data->nFileSizeLow), data->ftLastWriteTime,
                                    data->ftLastAccessTime});
        }
        if (failure) return failure;
        std::sort(next.entries.begin(), next.entries.end(),
                  [](const found& a, const found& b) { return a.name < b.name; });
        next.path = path;
        next.relative = relative;
        next.name = name;
        levels.push_back(std::move(next));
        return 0;
    }
};

tree_walk::tree_walk() : state_(new state) {}
tree_walk::~tree_walk() { delete state_; }

error tree_walk::open(const native_string& top, const tree_filter& filter, const interruption&) {
    state_->top = top;
    state_->filter = filter;
    state_->levels.clear();
    DWORD attributes = GetFileAttributesW(top.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_failure_at(GetLastError(), top);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return located(failure_of_errno(ELOOP), top);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return located(failure_of_errno(ENOTDIR), top);
    if (DWORD code = state_->push(top, {}, {})) return system_failure_at(code, top);
    return {};
}

error tree_walk::open_at(int, const native_string& name, const tree_filter&, const interruption&) {
    return located(failure_of_errno(ENOSYS), name);
}

error tree_walk::next(tree_entry& out, bool& done, const interruption& hook) {
    state& s = *state_;
    done = false;
    s.file_path.clear();
    s.held = file_handle{};
    for (;;) {
        if (s.levels.empty()) {
            done = true;
            return {};
        }
        state::level& current = s.levels.back();
        if (current.next == current.entries.size()) {
            if (s.levels.size() == 1) {
                s.levels.clear();
                done = true;
                return {};
            }
            out.step = tree_step::leave;
            out.relative = std::move(current.relative);
            out.name = std::move(current.name);
            out.st = current.st;
            out.atime_ns = current.atime_ns;
            s.levels.pop_back();
            return {};
        }
        const state::found& child = current.entries[current.next++];
        if (s.pace.due() && !hook.keep_going()) return interrupted();
        if (child.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        bool is_directory = (child.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        native_string relative = current.relative.empty() ? child.name : current.relative + L'/' + child.name;
        if (s.filter.rejects(relative, is_directory ? kind::directory : kind::regular)) continue;
        out.relative = relative;
        out.name = child.name;
        out.st = status_of(child.attributes, 0, child.size, child.written);
        out.atime_ns = unix_nanoseconds(child.accessed);
        native_string path = child_path(current.path, child.name);
        if (is_directory) {
            status st = out.st;
            std::int64_t atime = out.atime_ns;
            if (DWORD code = s.push(path, relative, child.name)) {
                if (is_gone(code)) continue;
                return system_failure_at(code, path);
            }
            s.levels.back().st = st;
            s.levels.back().atime_ns = atime;
            out.step = tree_step::enter;
            return {};
        }
        s.file_path = std::move(path);
        out.step = tree_step::file;
        return {};
    }
}

// No descriptor for the interpreter here: hold_file.
error tree_walk::open_file(int& fd, const interruption&) {
    fd = -1;
    return failure_of_errno(ENOTSUP);
}

error tree_walk::hold_file(native_string& path, file_identity& id, const interruption&) {
    state& s = *state_;
    s.held = file_handle{};
    if (s.file_path.empty()) return failure_of_errno(EBADF);
    file_handle h;
    if (error e = open_walked_file(s.file_path, FILE_READ_ATTRIBUTES, h)) return e;
    if (DWORD code = identity_of(h.get(), id)) return runtime_failure_at(code, s.file_path);
    s.held = std::move(h);
    path = s.file_path;
    return {};
}

// -- the copy and its flushes ----------------------------------------------------------

namespace {

// One walked file into the new file `target`, with its times; a read-only
// file is flushed here whatever `flush`, since no later flush can open it
// for writing.
error copy_file(const native_string& source, const native_string& target, const tree_entry& e, bool flush,
                std::vector<char>& buffer, const interruption& hook) {
    file_handle in;
    if (error failed = open_walked_file(source, GENERIC_READ, in)) return failed;
    file_handle out(CreateFileW(target.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return runtime_failure_at(GetLastError(), target);
    pacer pace;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return runtime_failure_at(GetLastError(), source);
        }
        if (got == 0) break;
        if (DWORD code = write_all(out.get(), std::string_view(buffer.data(), got), hook)) {
            return code == ERROR_OPERATION_ABORTED ? interrupted() : runtime_failure_at(code, target);
        }
        if (pace.due() && !hook.keep_going()) return interrupted();
    }
    FILETIME accessed = filetime_of(e.atime_ns), written = filetime_of(e.st.mtime_ns);
    if (!SetFileTime(out.get(), nullptr, &accessed, &written)) return system_failure_at(GetLastError(), target);
    bool read_only = (e.st.permissions & 0222) == 0;
    if ((flush || read_only) && !FlushFileBuffers(out.get())) return runtime_failure_at(GetLastError(), target);
    if (DWORD code = out.close()) return runtime_failure_at(code, target);
    if (read_only && !SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY)) {
        return system_failure_at(GetLastError(), target);
    }
    return {};
}

}  // namespace

error copy_kept_tree(const native_string& from, const native_string& to, const tree_filter& filter, bool flush_each,
                     const interruption& hook) {
    WIN32_FILE_ATTRIBUTE_DATA top;
    if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &top)) return system_failure_at(GetLastError(), from);
    tree_walk walk;
    if (error e = walk.open(from, filter, hook)) return e;
    std::vector<char> buffer(std::size_t{1} << 20);
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) break;
        native_string target = below(to, e.relative);
        if (e.step == tree_step::enter) {
            if (!CreateDirectoryW(target.c_str(), nullptr)) return system_failure_at(GetLastError(), target);
        } else if (e.step == tree_step::leave) {
            if (error failed = set_times(target, e.atime_ns, e.st.mtime_ns)) return failed;
            if (flush_each) {
                if (error failed = sync_directory(target, hook)) return failed;
            }
        } else if (error failed = copy_file(below(from, e.relative), target, e, flush_each, buffer, hook)) {
            if (failed.code == ENOENT || failed.code == ELOOP || failed.code == ENXIO) {
                // Gone or replaced since the listing: passed over, as the
                // walk passes over what vanishes.
                DeleteFileW(target.c_str());
                continue;
            }
            return failed;
        }
    }
    if (error failed = set_times(to, unix_nanoseconds(top.ftLastAccessTime), unix_nanoseconds(top.ftLastWriteTime))) {
        return failed;
    }
    return flush_each ? sync_directory(to, hook) : error{};
}

bool flush_file_system(const native_string&, error&, const interruption&) { return false; }

// Read-only files are passed over: the copy flushed them before marking them.
error flush_tree(const native_string& top, const interruption& hook) {
    tree_walk walk;
    if (error e = walk.open(top, {}, hook)) return e;
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) break;
        native_string path = below(top, e.relative);
        if (e.step == tree_step::leave) {
            if (error failed = sync_directory(path, hook)) return failed;
            continue;
        }
        if (e.step != tree_step::file || (e.st.permissions & 0222) == 0) continue;
        file_handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h) return runtime_failure_at(GetLastError(), path);
        if (!FlushFileBuffers(h.get())) return runtime_failure_at(GetLastError(), path);
    }
    return sync_directory(top, hook);
}

error rename_directory_no_replace(const native_string& from, const native_string& to, const interruption&) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return system_failure_at(GetLastError(), to);
    return {};
}

error make_temporary_directory(const native_string& dir, const native_string& prefix, std::uint32_t mode,
                               native_string& name, const interruption& hook) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        native_string candidate = prefix + random_tag() + native_string(temporary_suffix);
        error made = make_directory(child_path(dir, candidate), mode, hook);
        if (!made) {
            name = std::move(candidate);
            return {};
        }
        if (made.winerror != ERROR_ALREADY_EXISTS && made.winerror != ERROR_FILE_EXISTS) return located(made, dir);
    }
    return system_failure_at(ERROR_FILE_EXISTS, dir);
}

// By name, part by part: no descriptor to hold, so `parent` is -1 and
// `last` the directory's whole path; any reparse point on the way, top
// included, leaves it out.
error open_parent_beneath(const native_string& top, const native_string& relative, int& parent, native_string& last,
                          bool& found, const interruption&) {
    parent = -1;
    found = false;
    native_string path = top;
    std::size_t start = 0;
    for (;;) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
            return system_failure_at(code, path);
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
        if (start > relative.size()) {
            last = std::move(path);
            found = true;
            return {};
        }
        std::size_t slash = relative.find(L'/', start);
        native_string part = relative.substr(start, slash == native_string::npos ? native_string::npos : slash - start);
        path = child_path(path, part);
        start = slash == native_string::npos ? relative.size() + 1 : slash + 1;
    }
}

void close_descriptor(int) {}

error kept_tree_size_at(int, const native_string& path, std::uint64_t& total, const interruption& hook) {
    total = 0;
    tree_walk walk;
    if (error e = walk.open(path, {}, hook)) return e;
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) return {};
        if (e.step == tree_step::file) total += e.st.size;
    }
}

}  // namespace os
