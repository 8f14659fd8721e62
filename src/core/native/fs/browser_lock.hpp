// The browser's lock on its user-data directory (os::browser_lock), read and
// removed through the platform layer, with what it names as Python values.
#pragma once

#include "native/fs/files.hpp"

#include <memory>

namespace fs {

// One reading of the lock in the user-data directory `dir`, any path-like
// object (through os.fspath). A directory that is not there, or a path the
// system cannot take, holds no lock; what the lock holds never raises.
class browser_lock {
public:
    explicit browser_lock(handle dir);
    ~browser_lock();
    browser_lock(const browser_lock&) = delete;
    browser_lock& operator=(const browser_lock&) = delete;

    bool present() const;
    // The owner it names: the host as a str and the process id as an int,
    // "" and 0 when it names none.
    ref host() const;
    ref pid() const;
    bool this_host() const;
    // True or False for a lock of this machine, None for any other.
    ref alive() const;
    // Whether the owner is provably gone: this machine's, and not running.
    bool owner_gone() const;

    // Removes the lock and the links beside it, only while it is still the
    // one read; whether the lock went. The removal is on the disk when this
    // returns.
    bool remove();

private:
    struct reading;
    std::unique_ptr<reading> reading_;
};

}  // namespace fs
