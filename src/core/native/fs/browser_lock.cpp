// The browser's lock for the profile module: the path converted once, the
// platform layer called without the interpreter lock, its errors raised.
#include "native/fs/browser_lock.hpp"

#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <optional>

namespace fs {

struct browser_lock::reading {
    std::optional<native_path> dir;  // none: a path the system cannot take
    os::browser_lock lock;
};

browser_lock::browser_lock(handle dir) : reading_(std::make_unique<reading>()) {
    // A text the system cannot take names no directory, as for pathlib's
    // queries; anything that is no path at all raises as os.fspath does.
    if (py::catch_family(PyExc_ValueError, [&] { reading_->dir = convert(dir); })) return;
    const os::native_string& native = reading_->dir->native;
    os::browser_lock& lock = reading_->lock;
    if (os::error e = blocking([&](unlocked& gil) { return os::read_browser_lock(native, lock, gil.hook()); })) {
        raise(e, &*reading_->dir);
    }
}

browser_lock::~browser_lock() = default;

bool browser_lock::present() const { return reading_->lock.found != os::browser_lock::shape::none; }

ref browser_lock::host() const { return decoded(reading_->lock.host); }

ref browser_lock::pid() const { return ref::steal(PyLong_FromUnsignedLongLong(reading_->lock.pid)); }

bool browser_lock::this_host() const { return reading_->lock.this_host; }

ref browser_lock::alive() const { return this_host() ? py::boolean(reading_->lock.alive) : py::none(); }

bool browser_lock::owner_gone() const { return present() && this_host() && !reading_->lock.alive; }

bool browser_lock::remove() {
    if (!present()) return false;
    const native_path& dir = *reading_->dir;
    bool removed = false;
    if (os::error e = blocking([&](unlocked& gil) {
            return os::remove_browser_lock(dir.native, reading_->lock, removed, gil.hook());
        })) {
        raise(e, &dir);
    }
    return removed;
}

}  // namespace fs
