#include "native/fs/data_root.hpp"

#include "native/py/errors.hpp"
#include "native/fs/files.hpp"
#include "native/py/module.hpp"

namespace py {

ref resolve_data_root() {
    static constinit name n_Path{"Path"}, n_json{"json"}, n_os{"os"}, n_home{"home"}, n_loads{"loads"},
        n_get{"get"}, n_path{"path"}, n_expanduser{"expanduser"}, n_isabs{"isabs"}, n_data_dir{"data_dir"};
    ref path_cls = global(n_Path);
    ref home = call_method(path_cls, n_home);
    ref dot_dir = str(".nolvexa");
    ref root = truediv(home, dot_dir);
    ref config_file = truediv(root, str("config.json"));
    if (!fs::exists(config_file)) return root;

    // Any problem with the file leaves the default, silently.
    ref chosen;
    catch_exception([&] {
        ref text = fs::read_text(config_file);
        ref data = call_method(global(n_json), n_loads, text);
        ref data_dir = call_method(data, n_get, n_data_dir, ref::steal(PyUnicode_FromStringAndSize("", 0)));
        if (!truthy(data_dir)) return;
        ref os_path = getattr(global(n_os), n_path);
        ref expanded = call_method(os_path, n_expanduser, data_dir);
        if (!truthy(call_method(os_path, n_isabs, expanded))) {
            expanded = to_str(truediv(home, expanded));
        }
        chosen = call(path_cls, expanded);
    });
    return chosen ? std::move(chosen) : std::move(root);
}

}  // namespace py
