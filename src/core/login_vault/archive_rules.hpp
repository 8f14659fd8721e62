// What a profile archive may hold, member by member, before anything of it
// is written: the rules import_profile applies, the same on every platform,
// so that an archive made on one system unpacks alike on the others (the
// names: upkeep's portable rule, which export_profile follows too). The
// model is the `data` filter of the interpreter's tarfile, narrower still:
// plain files and directories only, no links of any kind, and only the
// names a profile has (manifest.json first, config.json, cookies.json,
// user_data/...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vault::archive {

inline constexpr std::string_view manifest_name = "manifest.json";
// The manifest and config.json are read whole into memory; nothing else is.
inline constexpr std::uint64_t small_file_limit = 1024 * 1024;

enum class member_type { file, directory, other };

struct member {
    std::string_view name;  // UTF-8, as tarfile gives it ("/"-separated)
    member_type type = member_type::other;
    std::uint64_t size = 0;
};

// The members of one archive, checked in their order.
class layout_check {
public:
    explicit layout_check(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // Why `m` must not be written (and the archive is refused); empty when it
    // may. An accepted member is remembered, for duplicates and for members
    // below a file.
    std::string refusal(const member& m);

private:
    std::uint64_t max_bytes_;
    bool first_ = true;
    // Accepted names, folded as a system that ignores case sees them, and
    // what each is; the parents that members' names imply are directories.
    enum class entry : unsigned char { file, directory, implied };
    std::unordered_map<std::string, entry> seen_;
    std::size_t remembered_ = 0;  // the bytes of the names in seen_
};

// The name as a message shows it: quoted, with control characters escaped.
std::string quoted(std::string_view name);

}  // namespace vault::archive
