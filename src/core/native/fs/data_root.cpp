#include "native/fs/data_root.hpp"

#include "native/fs/adapter.hpp"
#include "native/py/errors.hpp"
#include "native/py/module.hpp"

#include <optional>

namespace py {
namespace {

constinit name n_Path{"Path"}, n_json{"json"}, n_os{"os"}, n_home{"home"}, n_loads{"loads"}, n_get{"get"},
    n_path{"path"}, n_expanduser{"expanduser"}, n_isabs{"isabs"}, n_data_dir{"data_dir"}, n_tilde{"~"},
    n_dot_dir{".nolvexa"}, n_config{"config.json"};

// What the default data root's steps make, as texts, where pathlib's are
// known (fs::known_expanduser): Path.home(), home / ".nolvexa" and that /
// "config.json". Only the home directory's look-up is called; the joins are
// the texts pathlib would give.
struct default_texts {
    ref home, root, config;
};

std::optional<default_texts> known_default(handle path_cls) {
    handle expanduser = fs::known_expanduser(path_cls);
    if (!expanduser) return std::nullopt;
    ref home = call(expanduser, n_tilde);
    // The home text comes from os.environ, which a caller may have replaced:
    // anything but a plain str goes through pathlib's own steps. A home
    // that still starts with "~" is one Path.home() refuses, or not, by a
    // rule that changed in 3.14: it is asked itself.
    if (!PyUnicode_CheckExact(home.get()) ||
        (PyUnicode_GET_LENGTH(home.get()) > 0 && PyUnicode_READ_CHAR(home.get(), 0) == '~')) {
        return std::nullopt;
    }
    ref home_text = fs::normal_form(home);
    ref root_text = fs::child_text(home_text, n_dot_dir);
    ref config_text = fs::child_text(root_text, n_config);
    return default_texts{std::move(home_text), std::move(root_text), std::move(config_text)};
}

// The root that config.json names, or `root`. Any problem with the file
// leaves the default, silently.
ref configured_root(handle path_cls, handle home, handle config_file, ref root) {
    // Set only by the last step, so a failure on the way leaves it null and the default stands:
    // text that is not JSON, a list at the top level, or a number as data_dir.
    ref chosen;
    catch_exception([&] {
        ref text = fs::read_text(config_file);
        ref data = call_method(global(n_json), n_loads, text);
        ref data_dir = call_method(data, n_get, n_data_dir, ref::steal(PyUnicode_FromStringAndSize("", 0)));
        if (!truthy(data_dir)) return;
        ref os_path = getattr(global(n_os), n_path);
        ref expanded = call_method(os_path, n_expanduser, data_dir);
        // A relative directory counts from the home, not from the working directory: "data"
        // becomes "/home/u/data".
        if (!truthy(call_method(os_path, n_isabs, expanded))) {
            expanded = to_str(truediv(home, expanded));
        }
        chosen = call(path_cls, expanded);
    });
    return chosen ? std::move(chosen) : std::move(root);
}

}  // namespace

ref data_root_child(const char* leaf) {
    ref path_cls = global(n_Path);
    ref root;
    if (std::optional<default_texts> known = known_default(path_cls)) {
        // Without a config file, only the result itself has to become a path object.
        if (!fs::exists_text(known->config)) return fs::platform_path(fs::child_text(known->root, str(leaf)));
        root = configured_root(path_cls, fs::platform_path(known->home), fs::platform_path(known->config),
                               fs::platform_path(known->root));
    } else {
        ref home = call_method(path_cls, n_home);
        ref default_root = truediv(home, n_dot_dir);
        ref config_file = truediv(default_root, n_config);
        root = fs::exists(config_file) ? configured_root(path_cls, home, config_file, std::move(default_root))
                                       : std::move(default_root);
    }
    return truediv(root, str(leaf));
}

}  // namespace py
