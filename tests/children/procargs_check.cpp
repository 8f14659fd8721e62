// The macOS argument parser (native/os/procargs.hpp) on a made-up
// KERN_PROCARGS2 buffer, for tests/test_vault_lock.py: the buffer comes in
// hex as argv[1], the arguments it finds go out in hex, each ended by NUL,
// or "refused".
#include "native/os/procargs.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string hex = argv[1], raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    os::buffer out;
    if (!os::arguments_of_procargs(raw.data(), raw.size(), out)) {
        std::puts("refused");
        return 0;
    }
    for (std::size_t i = 0; i < out.size(); ++i) std::printf("%02x", static_cast<unsigned char>(out.data()[i]));
    std::puts("");
    return 0;
}
