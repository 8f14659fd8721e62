// The arguments of a macOS process in what sysctl's KERN_PROCARGS2 gives:
// the argument count (an int), the executable's path and its NUL, NULs up to
// the next multiple of the pointer size counted from the path's start (the
// kernel pads the path so, to align what follows), then the arguments, each
// ended by NUL, then the environment. Only macOS asks for such a buffer; the
// parser is plain C++, built on every platform and tested with made-up
// buffers wherever the tests run (tests/children/procargs_check.cpp).
#pragma once

#include "native/os/os.hpp"

#include <cstring>

namespace os {

// The arguments, each ended by NUL, into `out`; false for a buffer that does
// not hold as many as it counts, or no memory. Only the padding is skipped,
// never more: an empty first argument is a NUL right after it.
inline bool arguments_of_procargs(const char* data, std::size_t size, buffer& out,
                                  std::size_t pointer_size = sizeof(void*)) {
    int count = 0;
    if (size < sizeof count) return false;
    std::memcpy(&count, data, sizeof count);
    if (count < 0) return false;
    const std::size_t path_start = sizeof count;
    const void* end = std::memchr(data + path_start, '\0', size - path_start);
    if (end == nullptr) return false;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
    while (at < size && (at - path_start) % pointer_size != 0 && data[at] == '\0') ++at;
    const std::size_t start = at;
    for (int i = 0; i < count; ++i) {
        end = at < size ? std::memchr(data + at, '\0', size - at) : nullptr;
        if (end == nullptr) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
    }
    if (!out.reserve(at - start + 1)) return false;
    std::memcpy(out.data(), data + start, at - start);
    out.set_size(at - start);
    return true;
}

}  // namespace os
