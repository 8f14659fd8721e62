// Profile upkeep: what of a profile's browser data is the browser's own to
// regenerate (the caches), what is the running browser's alone (its lock and
// singleton files), and which names travel in an archive. One table each,
// read by clear_cache, clone_profile, export_profile and import_profile.
#pragma once

#include "login_vault/vault.hpp"
#include "native/fs/files.hpp"

#include <span>
#include <string_view>

namespace vault::upkeep {

// Caches inside each browser profile of user_data ("Default", "Profile N"),
// as paths below it, '/'-separated.
inline constexpr std::string_view browser_profile_caches[] = {
    "Cache",
    "Code Cache",
    "GPUCache",
    "DawnCache",
    "DawnGraphiteCache",
    "DawnWebGPUCache",
    "Shared Dictionary/cache",
    "Service Worker/CacheStorage",
    "Service Worker/ScriptCache",
};

// Caches at the top of user_data.
inline constexpr std::string_view top_caches[] = {
    "GPUPersistentCache", "GrShaderCache", "GraphiteDawnCache", "ShaderCache", "component_crx_cache",
    "extensions_crx_cache",
};

// The running browser's lock and singleton files at the top of user_data:
// a copy holding them would look taken to a second browser.
inline constexpr std::string_view lock_files[] = {"SingletonLock", "SingletonSocket", "SingletonCookie", "lockfile"};

// Whether a directory at the top of user_data is one of the browser's
// profiles: "Default", or "Profile " and a number.
bool is_browser_profile(std::string_view name);

// The rule for a tree's paths ('/'-separated, below user_data): whether the
// entry belongs to what a copy or an archive leaves out. Caches go only as
// directories; the lock files go whatever they are.
bool is_left_out(std::string_view relative, bool is_directory);

// The same rule for paths below a profile directory: of its top only
// `cookies.json` (a file), `config.json` (a file, where `with_config`) and
// `user_data` (a directory) are kept, and below user_data what is_left_out
// keeps.
bool is_left_out_of_profile(std::string_view relative, bool is_directory, bool with_config);

// A profile directory's kept tree without config.json (which a clone
// writes itself), as the file layer walks it.
extern const fs::tree_rule kept_profile_without_config;

// Whether one part of an archive member's name may be written on every
// platform: not empty, not "." or "..", no '/', '\\', ':', control
// character or any of <>"|?*, not ending in a dot or a space, not a Windows
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with any
// extension, any case), and text that encodes as UTF-8 (no lone
// surrogate). The same rule on every platform: an archive moves between them.
bool is_portable_part(py::handle part);
bool is_portable_part(std::string_view utf8);  // the same for UTF-8 bytes (not UTF-8: refused)

// Whether a member name ('/'-separated, relative) is made of portable parts
// only; an absolute name (leading '/') or an empty part is not.
bool is_portable_member_name(py::handle name);
bool is_portable_member_name(std::string_view utf8);

// The settings of a copy of the profile `source` named `target` (clone,
// import): `config` (a dict, the source's config.json, changed in place and
// returned) with the non-empty `pages` (display_name, login_url,
// detect_url) it lacks added after its members, and the members `name` and
// `display_name` that hold the source's name given the target's.
py::ref copied_config(py::handle config, py::handle pages, py::handle source, py::handle target);

}  // namespace vault::upkeep
