// The platform layer's claims on temporaries (os::claim_new_temporary,
// os::claim_leftover, os::remove_claimed), linked with the platform file
// itself, for tests/test_files.py:
//   claim_check hold PATH     claims PATH as its writer, prints "held" or
//                             "unlocked", and keeps it until its input closes
//   claim_check sweep PATH    removes PATH if it is an abandoned leftover (a
//                             directory after emptying it of plain files),
//                             printing "swept" or "kept"
// An error prints "error <errno>".
#include "native/os/os.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int report(const os::error& e) {
    std::printf("error %d\n", e.code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string command = argv[1];
    const os::native_string path = argv[2];
    const os::interruption hook;
    os::temporary_claim claim;
    if (command == "hold") {
        if (os::error e = os::claim_new_temporary(path, claim, hook)) return report(e);
        std::printf("%s\n", claim.held() ? "held" : "unlocked");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    bool abandoned = false;
    if (os::error e = os::claim_leftover(path, claim, abandoned, hook)) return report(e);
    if (!abandoned) {
        std::printf("kept\n");
        return 0;
    }
    std::vector<os::entry> entries;
    if (!os::list_directory(path, entries, hook)) {
        for (const os::entry& child : entries) {
            if (os::error e = os::remove_file(path + "/" + child.name, hook)) return report(e);
        }
    }
    if (os::error e = os::remove_claimed(claim, path, hook)) return report(e);
    std::printf("swept\n");
    return 0;
}
