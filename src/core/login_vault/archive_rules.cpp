#include "login_vault/archive_rules.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace vault::archive {
namespace {

// What one system or another reads as more than a character of a name:
// Windows' wildcards, redirections, quotes and its drive and stream mark.
constexpr std::string_view special_characters = "<>\"|?*:";

// Windows' device names, which a name takes whatever its extension ("nul.txt").
constexpr std::array<std::string_view, 6> device_names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

// C0 controls, DEL and the C1 controls (U+0080-U+009F, C2 80-C2 9F in UTF-8).
bool has_control_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return true;
    }
    return false;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// COM0-COM9 and LPT0-LPT9, also with the superscript digits Windows counts.
bool is_port_name(const std::string& stem) {
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
    std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

bool is_device_name(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper = upper_ascii(stem);
    for (std::string_view device : device_names) {
        if (upper == device) return true;
    }
    return is_port_name(upper);
}

// Why the whole name cannot be written below the profile; empty when it can.
std::string name_refusal(std::string_view name) {
    if (name.empty()) return "empty member name";
    if (name.front() == '/') return "absolute member name: " + quoted(name);
    if (name.find('\\') != std::string_view::npos) return "backslash in member name: " + quoted(name);
    if (has_control_character(name)) return "control character in member name: " + quoted(name);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return "empty part in member name: " + quoted(name);
        if (part == "." || part == "..") return "relative part in member name: " + quoted(name);
        if (std::string why = component_refusal(part); !why.empty()) return why + ": " + quoted(name);
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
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

std::string component_refusal(std::string_view component) {
    if (component.find_first_of(special_characters) != std::string_view::npos) {
        return "character reserved on Windows in member name";
    }
    if (component.back() == '.' || component.back() == ' ') return "member name part ends in a dot or space";
    if (is_device_name(component)) return "Windows device name in member name";
    return {};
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
        auto parent = seen_.try_emplace(key.substr(0, at), entry::implied).first;
        if (parent->second == entry::file) return "member below a file: " + quoted(m.name);
    }
    seen_.emplace(std::move(key), m.type == member_type::directory ? entry::directory : entry::file);
    return {};
}

}  // namespace vault::archive
