#include "login_vault/archive_rules.hpp"

#include "login_vault/upkeep.hpp"

#include <cstdio>
#include <utility>

namespace vault::archive {
namespace {

// What every supported system can create below a profile: a part of at most
// 255 bytes (UTF-8 bytes; UTF-16 units on Windows are never more), a name of
// at most 4096 bytes.
constexpr std::size_t longest_part = 255, longest_name = 4096;
// The names the check remembers (every member's and every directory they
// imply), so that a hostile archive of millions of deep names cannot make
// it hold more than this.
constexpr std::size_t longest_index = 256 * 1024 * 1024;

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool has_part(std::string_view name, std::string_view part) {
    for (std::size_t start = 0;;) {
        std::size_t end = name.find('/', start);
        if (name.substr(start, end == std::string_view::npos ? end : end - start) == part) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Why the whole name cannot be written below the profile alike on every
// system (the portable rule of archives); empty when it can. The most
// telling reason is named.
std::string name_refusal(std::string_view name) {
    if (name.size() > longest_name) return "member name longer than 4096 bytes";
    for (std::size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
        end = name.find('/', start);
        if ((end == std::string_view::npos ? name.size() : end) - start > longest_part) {
            return "member name part longer than 255 bytes: " + quoted(name.substr(0, 60)) + "...";
        }
    }
    if (upkeep::is_portable_member_name(name)) return {};
    if (name.starts_with('/')) return "absolute member name: " + quoted(name);
    if (has_part(name, "..")) return "member name leaves the profile: " + quoted(name);
    return "member name not written alike on every system: " + quoted(name);
}

}  // namespace

std::string quoted(std::string_view name) {
    std::string out = "'";
    for (std::size_t i = 0; i < name.size(); i++) {
        auto c = static_cast<unsigned char>(name[i]);
        unsigned shown = c;
        const bool c1 = c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f;
        if (c1) shown = static_cast<unsigned char>(name[++i]);
        if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\' || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", shown);
            out += escaped;
        } else {
            out += name[i];
        }
    }
    return out + "'";
}

std::string layout_check::refusal(const member& m) {
    const bool first = std::exchange(first_, false);
    if (first && (m.name != manifest_name || m.type != member_type::file)) {
        return "first member is not " + std::string(manifest_name);
    }
    if (std::string why = name_refusal(m.name); !why.empty()) return why;
    if (m.type == member_type::other) return "member is not a plain file or directory: " + quoted(m.name);

    const std::size_t slash = m.name.find('/');
    const std::string_view top = m.name.substr(0, slash);
    const bool nested = slash != std::string_view::npos;
    const bool in_layout = top == "user_data" ? (nested || m.type == member_type::directory)
                                              : !nested && m.type == member_type::file &&
                                                    (top == "config.json" || top == "cookies.json" ||
                                                     (first && top == manifest_name));
    if (!in_layout) return "member outside the profile layout: " + quoted(m.name);

    if (m.size > max_bytes_) return "member larger than max_bytes: " + quoted(m.name);
    if ((first || m.name == "config.json") && m.size > small_file_limit) {
        return quoted(m.name) + " larger than 1 MiB";
    }

    // A directory that an earlier member's name implied may still come as a
    // member of its own; anything else may come once.
    std::string key = folded(m.name);
    if (auto known = seen_.find(key); known != seen_.end()) {
        if (known->second != entry::implied || m.type != member_type::directory) {
            return "duplicate member: " + quoted(m.name);
        }
        known->second = entry::directory;
        return {};
    }
    for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
        auto [parent, added] = seen_.try_emplace(key.substr(0, at), entry::implied);
        if (added) remembered_ += at;
        if (parent->second == entry::file) return "member below a file: " + quoted(m.name);
    }
    remembered_ += key.size();
    if (remembered_ > longest_index) return "too many members, or too long member names";
    seen_.emplace(std::move(key), m.type == member_type::directory ? entry::directory : entry::file);
    return {};
}

}  // namespace vault::archive
