// LoginVault: one site's profile directory, its configuration file and its
// description. The cookie methods are in cookies.cpp.
#include "login_vault/sources.hpp"

#include "native/fs/files.hpp"
#include "native/fs/names.hpp"
#include "native/json/file_text.hpp"

namespace vault {
namespace {

using py::ref;

// Builds a profile from a name and a root directory, then measures, configures, describes and
// deletes it. The constructor checks the name, resolves the paths and settles the settings, but
// creates nothing on disk; ensure_dirs does that, and update_config calls it before writing. State
// lives in the Python instance's attributes, and methods reach each other through Python lookup,
// so a subclass's override takes effect. Name checking and the choice of values are shared with
// the profile check in probe.cpp, and the two must keep giving the same answers.
constinit py::name n_update{"update"}, n_rmtree{"rmtree"},
    n_round{"round"}, n_initialized{"initialized"}, n_size_mb{"size_mb"}, n_has_cookies{"has_cookies"};

// A profile's chosen values, in its attributes.
struct instance_attributes {
    // A borrowed handle: the adapter is meant to live only as long as the call that holds the
    // instance.
    py::handle self;
    // apply_stored_config calls this for its fallback, so it must return what choose_values has
    // just set.
    ref get(const py::name& key) const { return py::getattr(self, key); }
    void set(const py::name& key, py::handle value) const { py::setattr(self, key, value); }
};

// Refuses a bad name before touching the instance, then fixes the paths, then the values, since
// config.json can only be found once the paths are known.
ref init(const py::args& a) {
    py::handle self = a.self(), name = a[1], base_dir = a[2], config = a[3];
    if (is_refused_name(name)) py::raise(PyExc_ValueError, py::format("Invalid profile name: %U", name.get()));
    py::setattr(self, n_name, name);
    py::setattr(self, n_base_dir, base_dir);

    // The name is checked again as the system resolves it: a link already
    // in the root may lead anywhere.
    auto [profile_dir, root] = fs::resolve_under(base_dir, name);
    py::setattr(self, n_profile_dir, profile_dir);
    // Strictly inside also rules out the root itself. With root /v, an entry "gmail" linking to
    // /etc or back to /v is refused, while one resolving to /v/gmail passes.
    if (!fs::lies_strictly_inside(profile_dir, root)) {
        py::raise(PyExc_ValueError,
                  py::format("Profile name '%U' causes path escape: %S", name.get(), profile_dir.get()));
    }
    // The three paths derive from the resolved directory, so later file operations use the
    // location that was checked rather than the name as given.
    py::setattr(self, n_user_data_dir, fs::child(profile_dir, "user_data"));
    py::setattr(self, n_cookies_file, fs::child(profile_dir, "cookies.json"));
    py::setattr(self, n_config_file, fs::child(profile_dir, "config.json"));

    instance_attributes attrs{self};
    // Must run before the stored configuration, which falls back to these values. With a preset
    // display name "Gmail" and a config.json holding only login_url, the name stays "Gmail" and
    // only the URL changes.
    choose_values(attrs, name, config);
    ref config_file = py::getattr(self, n_config_file);
    // A missing file is the normal state of a new profile, so it is tested first and no load
    // warning is logged.
    if (fs::exists(config_file)) apply_stored_config(attrs, name, [&] { return fs::read_text(config_file); });
    py::setattr(self, n_is_logged_in, py::none());
    return py::none();
}

// The accepts entries protect the body: is_refused_name and choose_values use the CPython size
// macros, which do not check that they were given a str or a dict.
const py::declare init_declaration{{
    .owner = "LoginVault",
    .name = "__init__",
    .params = {
        py::self_param,
        {.name = "name", .annotation = "str", .accepts = py::accept::str},
        {.name = "base_dir", .annotation = "Path"},
        {.name = "config", .annotation = "Optional[Dict]", .accepts = py::accept::dict_or_none,
         .dflt = py::default_value::none},
    },
    .doc = "Args:\n"
           "    name: Profile name (e.g. gmail, github)\n"
           "    base_dir: Profile root directory\n"
           "    config: Preset configuration (from PRESET_PROFILES)",
    .body = init,
}};

// Makes the profile directory only, not user_data. A newly made profile is therefore still empty,
// and is_initialized keeps answering False until something is stored in it.
ref ensure_dirs(const py::args& a) {
    fs::mkdir(py::getattr(a.self(), n_profile_dir), true, true, private_dir_mode);
    return py::none();
}

const py::declare ensure_dirs_declaration{{
    .owner = "LoginVault",
    .name = "ensure_dirs",
    .params = {py::self_param},
    .returns = "None",
    .doc = "Ensure profile directory structure exists",
    .body = ensure_dirs,
}};

// Any entry counts, even config.json alone. unseen_profile_check repeats this logic without a
// profile object, so a change here belongs there too.
ref is_initialized(const py::args& a) {
    ref profile_dir = py::getattr(a.self(), n_profile_dir);
    if (!fs::is_dir(profile_dir)) return py::boolean(false);
    bool any = false;
    // The directory can vanish or be unreadable between the two calls; such an OSError becomes
    // False instead of reaching the caller.
    ref failure = py::catching_os_error([&] { any = fs::has_entry(profile_dir); });
    return py::boolean(!failure && any);
}

const py::declare is_initialized_declaration{{
    .owner = "LoginVault",
    .name = "is_initialized",
    .params = {py::self_param},
    .returns = "bool",
    .doc = "Check if profile is initialized (has profile dir and contains browser data)",
    .body = is_initialized,
}};

ref get_size_mb(const py::args& a) {
    ref profile_dir = py::getattr(a.self(), n_profile_dir);
    if (!fs::exists(profile_dir)) return py::from_double(0.0);
    ref total = fs::add_regular_file_sizes(profile_dir, py::from_ssize(0));
    return py::truediv(total, py::from_ssize(bytes_per_mb));
}

const py::declare get_size_mb_declaration{{
    .owner = "LoginVault",
    .name = "get_size_mb",
    .params = {py::self_param},
    .returns = "float",
    .doc = "Get profile occupied space (MB)",
    .body = get_size_mb,
}};

// Works in three stages: merge into custom_config, write the file, then refresh the attributes. A
// failure in the write is logged and not raised; the merge then remains in memory while the
// attributes keep their old values.
ref update_config(const py::args& a) {
    py::handle self = a.self(), changes = a.kwargs();
    // Not guarded: a merge or directory failure is the caller's to see.
    py::call_method(py::getattr(self, n_custom_config), n_update, changes);
    py::call_method(self, n_ensure_dirs);
    py::run_or_log(py::error, "Failed to update profile config", profile_name(self), [&] {
        ref json_namespace = py::global(n_json);
        // The whole merged dict is written, not just the changes, so earlier settings survive. It
        // is turned into text before the file is touched, so a value JSON cannot express leaves
        // the stored file as it was.
        std::string text = json::dumps_for_file(json_namespace, py::getattr(self, n_custom_config), fs::text_mode_line_break());
        fs::write_text(py::getattr(self, n_config_file), text);
        // Only these three keys have attributes of their own. After update_config(login_url="u",
        // theme="dark"), login_url is also an attribute, while theme is found in custom_config
        // alone.
        for (const py::name* key : {&n_display_name, &n_login_url, &n_detect_url}) {
            // Tests whether the key was passed, not whether its value is truthy, so an empty
            // string does replace the old value.
            if (ref value = py::dict_get(changes, *key)) py::setattr(self, *key, value);
        }
    });
    return py::none();
}

const py::declare update_config_declaration{{
    .owner = "LoginVault",
    .name = "update_config",
    .params = {py::self_param},
    .var_keyword = "kwargs",
    .returns = "None",
    .doc = "upperdate Profile Configuration",
    .body = update_config,
}};

ref delete_profile(const py::args& a) {
    py::handle self = a.self();
    bool deleted = py::run_or_log(py::error, "Failed to delete profile", profile_name(self), [&] {
        ref profile_dir = py::getattr(self, n_profile_dir);
        if (fs::exists(profile_dir)) {
            // The interpreter's rmtree removes a link inside the tree, never
            // what it points to; the removal is then made durable.
            fs::held_parent parent(profile_dir, fs::held_parent::change::remove_tree);
            py::call(py::getattr(py::global(n_shutil), n_rmtree), profile_dir);
            parent.flush();
        }
        py::log(py::info, py::format("Deleted profile: %S", py::getattr(self, n_name).get()));
    });
    return py::boolean(deleted);
}

const py::declare delete_profile_declaration{{
    .owner = "LoginVault",
    .name = "delete_profile",
    .params = {py::self_param},
    .returns = "bool",
    .doc = "Delete entire profile (including user_data directory and cookies)。\n"
           "\n"
           "Returns:\n"
           "    whether deletion succeeded",
    .body = delete_profile,
}};

// The interpreter's own round(): decimal rounding of the exact binary value,
// ties to even, which a C rounding of x * 100 does not reproduce.
ref round2(py::handle value) {
    ref builtins = py::import_module("builtins");
    // For example, 0.125 is an exact tie and gives 0.12, and 2.675, stored slightly below its
    // decimal value, gives 2.67.
    return py::call(py::getattr(builtins, n_round), value, py::from_ssize(2));
}

ref to_dict(const py::args& a) {
    py::handle self = a.self();
    ref info = py::new_dict();
    py::dict_set(info, n_name, py::getattr(self, n_name));
    py::dict_set(info, n_display_name, py::getattr(self, n_display_name));
    py::dict_set(info, n_login_url, py::getattr(self, n_login_url));
    py::dict_set(info, n_detect_url, py::getattr(self, n_detect_url));
    // This and the two entries below query the disk on every call, so the result is a snapshot,
    // and the size walks the profile's files.
    py::dict_set(info, n_initialized, py::call_method(self, n_is_initialized));
    py::dict_set(info, n_size_mb, round2(py::call_method(self, n_get_size_mb)));
    // Tells only that the file exists; an empty cookie list still counts.
    py::dict_set(info, n_has_cookies, py::boolean(fs::exists(py::getattr(self, n_cookies_file))));
    return info;
}

const py::declare to_dict_declaration{{
    .owner = "LoginVault",
    .name = "to_dict",
    .params = {py::self_param},
    .returns = "Dict[str, Any]",
    .doc = "Return profile info dictionary",
    .body = to_dict,
}};

}  // namespace

// Expects a str, as PyUnicode_GET_LENGTH does not check. The constructor raises ValueError on
// true, and the profile check answers False.
bool is_refused_name(py::handle name) {
    static constinit py::name dot_dot{".."};
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
    // The search returns -1 for "not found" and -2 for an error, so check_size has to let -1
    // through for the comparison with 0.
    auto holds = [&](Py_UCS4 c) { return py::check_size(PyUnicode_FindChar(name.get(), c, 0, n, 1)) >= 0; };
    // ".." is refused anywhere, so "a..b" fails too, whereas "." is compared with the whole name
    // and "my.site" gets past that test.
    return py::check_size(PyUnicode_Find(name.get(), dot_dot.get(), 0, n, 1)) >= 0 || holds('/') || holds('\\') ||
           n == 0 || PyUnicode_CompareWithASCIIString(name.get(), ".") == 0 || fs::is_misread_file_name(name);
}

}  // namespace vault
