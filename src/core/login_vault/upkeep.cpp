// The tables of profile upkeep and the rules built on them: what a copy
// leaves out, and which names an archive may carry.
#include "login_vault/upkeep.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vault::upkeep {
namespace {

// The first '/'-separated part of `path`, and the rest after it.
std::pair<std::string_view, std::string_view> split_first(std::string_view path) {
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return {path, {}};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

template <std::size_t N>
bool among(std::string_view name, const std::string_view (&table)[N]) {
    return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

bool leave_out_of_clone(void*, std::string_view relative, bool is_directory) {
    return is_left_out_of_profile(relative, is_directory, false);
}

bool ascii_equal_ignoring_case(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char32_t c = a[i];
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// Windows' device names: the part before the first dot, trailing spaces
// dropped, in any case; COM and LPT with a digit, superscript ones included.
bool is_device_name(std::u32string_view part) {
    std::u32string_view base = part.substr(0, std::min(part.find(U'.'), part.size()));
    while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (ascii_equal_ignoring_case(base, device)) return true;
    }
    if (base.size() != 4) return false;
    char32_t digit = base[3];
    bool is_digit = (digit >= U'0' && digit <= U'9') || digit == U'\u00b9' || digit == U'\u00b2' || digit == U'\u00b3';
    return is_digit && (ascii_equal_ignoring_case(base.substr(0, 3), "COM") ||
                        ascii_equal_ignoring_case(base.substr(0, 3), "LPT"));
}

bool is_refused_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;  // control characters
    if (c >= 0xd800 && c <= 0xdfff) return true;              // not text: no UTF-8 form
    return std::u32string_view(U"/\\:<>\"|?*").find(c) != std::u32string_view::npos;
}

bool is_portable_text(std::u32string_view part) {
    if (part.empty() || part == U"." || part == U"..") return false;
    if (std::any_of(part.begin(), part.end(), is_refused_character)) return false;
    if (part.back() == U'.' || part.back() == U' ') return false;
    return !is_device_name(part);
}

// The code points of strict UTF-8 text; none for bytes that are not.
std::optional<std::u32string> code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
        unsigned char lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > utf8.size()) return std::nullopt;
        char32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
            c = (c << 6) | (byte(i + k) & 0x3f);
        }
        constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
        out += c;
        i += length;
    }
    return out;
}

// The UTF-8 form of a str; none for one that has none (a lone surrogate).
std::optional<std::string_view> utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.get())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(n));
}

}  // namespace

bool is_browser_profile(std::string_view name) {
    if (name == "Default") return true;
    constexpr std::string_view prefix = "Profile ";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_left_out(std::string_view relative, bool is_directory) {
    auto [first, rest] = split_first(relative);
    if (rest.empty()) return among(first, lock_files) || (is_directory && among(first, top_caches));
    return is_directory && is_browser_profile(first) && among(rest, browser_profile_caches);
}

bool is_left_out_of_profile(std::string_view relative, bool is_directory, bool with_config) {
    auto [first, rest] = split_first(relative);
    if (first != "user_data") {
        bool kept_file = first == "cookies.json" || (with_config && first == "config.json");
        return !rest.empty() || is_directory || !kept_file;
    }
    if (rest.empty()) return !is_directory;
    return is_left_out(rest, is_directory);
}

const fs::tree_rule kept_profile_without_config{&leave_out_of_clone};

bool is_portable_part(std::string_view utf8) {
    auto text = code_points(utf8);
    return text && is_portable_text(*text);
}

bool is_portable_member_name(std::string_view utf8) {
    auto text = code_points(utf8);
    if (!text) return false;
    std::u32string_view rest = *text;
    for (;;) {
        std::size_t slash = rest.find(U'/');
        if (!is_portable_text(rest.substr(0, slash))) return false;
        if (slash == std::u32string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool is_portable_part(py::handle part) {
    auto utf8 = utf8_of(part);
    return utf8 && is_portable_part(*utf8);
}

bool is_portable_member_name(py::handle name) {
    auto utf8 = utf8_of(name);
    return utf8 && is_portable_member_name(*utf8);
}

}  // namespace vault::upkeep
