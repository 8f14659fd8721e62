// The file layer's two bridges to the interpreter: system calls run with the
// interpreter lock given up, with the signal handlers run whenever a call is
// interrupted (so Ctrl-C stops a blocked or long call), and an error record
// of the platform layer raised as the interpreter raises it.
#pragma once

#include "native/fs/adapter.hpp"

#include <type_traits>
#include <utility>

namespace fs {

// The interpreter lock, given up for as long as this lives. Its hook, passed
// to the platform layer, takes the lock back to run the signal handlers and
// gives up the call when one of them raises.
class unlocked {
public:
    unlocked() : state_(PyEval_SaveThread()) {}
    unlocked(const unlocked&) = delete;
    unlocked& operator=(const unlocked&) = delete;
    ~unlocked() { PyEval_RestoreThread(state_); }

    const os::interruption& hook() const { return hook_; }

    // Runs `body` with the lock held, for a callback in the middle of a
    // system call; false when it raised (the exception is then set).
    template <class F>
    bool locked(F&& body) {
        PyEval_RestoreThread(state_);
        bool finished = run_catching(std::forward<F>(body));
        state_ = PyEval_SaveThread();
        return finished;
    }

private:
    static bool resume(void* self);
    static bool run_catching_impl(void (*call)(void*), void* body);

    template <class F>
    static bool run_catching(F&& body) {
        return run_catching_impl([](void* b) { (*static_cast<std::remove_reference_t<F>*>(b))(); }, &body);
    }

    PyThreadState* state_;
    os::interruption hook_{&unlocked::resume, this};
};

// Runs `call(unlocked&)`, which returns an os::error, without the
// interpreter lock. When a signal handler or a callback raised on the way,
// that exception is thrown here; otherwise the call's error is returned.
template <class F>
os::error blocking(F&& call) {
    // A signal that came just before would otherwise wait until the call
    // returns, if it blocks.
    py::check(PyErr_CheckSignals());
    os::error result;
    {
        unlocked gil;
        result = call(gil);
    }
    if (PyErr_Occurred()) py::throw_error();
    return result;
}

// Raises what the interpreter raises for `e`: MemoryError when memory ran
// out, otherwise OSError(errno, strerror, filename), whose constructor picks
// the subclass (FileNotFoundError, PermissionError, ...). The filename is
// `origin`'s own object when the error concerns that path.
[[noreturn]] void raise(const os::error& e, const native_path* origin = nullptr);

}  // namespace fs
