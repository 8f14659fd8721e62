#include "native/py/module.hpp"

#include <string>

namespace py {

constinit name debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"};

namespace {

// Each extension module links its own copy of this layer, so these hold the
// state of exactly one module. The module supports one interpreter.
const module_frame* frame = nullptr;
PyObject* the_module = nullptr;  // set once execution succeeded; kept forever
PyObject* the_globals = nullptr;
std::string the_module_name;
PyInterpreterState* home_interpreter = nullptr;
PyModuleDef definition{};

bool in_other_interpreter() {
    return home_interpreter != nullptr && PyInterpreterState_Get() != home_interpreter;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (in_other_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);
    PyObject* spec_name = PyObject_GetAttrString(spec, "name");
    if (spec_name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(spec_name);
    Py_DECREF(spec_name);
    return module;
}

int exec_module(PyObject* module) {
    if (module == the_module) return 0;  // re-import after removal from sys.modules
    if (in_other_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    if (the_module != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", frame->short_name);
        return -1;
    }
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr) return -1;
    the_globals = globals;
    if (const char* n = PyModule_GetName(module)) {
        the_module_name = n;
    } else {
        return -1;
    }
    try {
        for (const layer* l : frame->layers) l->setup();
        frame->bind_names(module);
    } catch (...) {
        the_globals = nullptr;
        set_error_from_current_exception();
        return -1;
    }
    the_module = Py_NewRef(module);
    home_interpreter = PyInterpreterState_Get();
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Declared so that an isolated interpreter reaches create_module and
    // sees this module's own refusal instead of the generic one.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

}  // namespace

PyObject* init_module(const module_frame& f) {
    // The interpreter calls the init function again on every re-import; the
    // definition it already holds must not be rebuilt under it.
    if (frame != nullptr) return PyModuleDef_Init(&definition);
    frame = &f;
    definition = PyModuleDef{
        PyModuleDef_HEAD_INIT, f.short_name, f.doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
    };
    return PyModuleDef_Init(&definition);
}

handle module_globals() { return the_globals; }

const char* module_name() { return the_module_name.c_str(); }

ref global(const name& key) {
    ref value = dict_get(the_globals, key);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
        throw_error();
    }
    return value;
}

void set_global(const name& key, handle value) { dict_set(the_globals, key, value); }

ref import_module(const char* module) { return ref::steal(PyImport_ImportModule(module)); }

namespace {

constinit name n_name{"__name__"}, n_spec{"__spec__"}, n_initializing{"_initializing"}, n_name_from{"name_from"};

ref optional_attr(handle o, const name& attr) {
    PyObject* value = nullptr;
    check(PyObject_GetOptionalAttr(o.get(), attr.get(), &value));
    return ref::steal_or_null(value);
}

// What `from <module> import <attr>` does once the module lacks the
// attribute: the submodule of that name if it is imported already (a
// circular import), else the interpreter's ImportError, naming the module by
// its __name__ and its file when it has one.
ref submodule_or_import_error(handle mod, handle attr) {
    ref module_name = optional_attr(mod, n_name);
    if (module_name && PyUnicode_Check(module_name.get())) {
        ref full_name = format("%U.%U", module_name.get(), attr.get());
        if (ref submodule = ref::steal_or_null(PyImport_GetModule(full_name.get()))) return submodule;
        if (PyErr_Occurred()) throw_error();
    } else {
        module_name = {};
    }
    ref shown = module_name ? module_name.copy() : str("<unknown module name>");
    ref file;
    if (PyModule_Check(mod.get())) {
        file = ref::steal_or_null(PyModule_GetFilenameObject(mod.get()));
        if (!file) {
            if (!PyErr_ExceptionMatches(PyExc_SystemError)) throw_error();
            PyErr_Clear();
        }
    }
    ref message;
    if (!file) {
        message = format("cannot import name %R from %R (unknown location)", attr.get(), shown.get());
    } else {
        bool initializing = false;
        if (ref spec = optional_attr(mod, n_spec)) {
            if (ref flag = optional_attr(spec, n_initializing)) initializing = truthy(flag);
        }
        message = initializing ? format("cannot import name %R from partially initialized module %R "
                                        "(most likely due to a circular import) (%S)",
                                        attr.get(), shown.get(), file.get())
                               : format("cannot import name %R from %R (%S)", attr.get(), shown.get(), file.get());
    }
    PyErr_SetImportError(message.get(), module_name ? module_name.get() : Py_None, file ? file.get() : Py_None);
    ref exc = ref::steal(PyErr_GetRaisedException());
    setattr(exc, n_name_from, attr);
    reraise(std::move(exc));
}

}  // namespace

ref import_from(const char* module, const name& attr) {
    ref fromlist = ref::steal(PyTuple_Pack(1, attr.get()));
    ref module_name_obj = str(module);
    ref mod = ref::steal(PyImport_ImportModuleLevelObject(module_name_obj.get(), the_globals, nullptr,
                                                          fromlist.get(), 0));
    if (ref value = optional_attr(mod, attr)) return value;
    return submodule_or_import_error(mod, attr);
}

ref make_class(const char* class_name, const char* doc, std::span<const function_spec* const> methods) {
    ref ns = new_dict();
    check(PyDict_SetItemString(ns.get(), "__module__", str(module_name()).get()));
    check(PyDict_SetItemString(ns.get(), "__qualname__", str(class_name).get()));
    check(PyDict_SetItemString(ns.get(), "__doc__", str(doc).get()));
    for (const function_spec* spec : methods) {
        check(PyDict_SetItemString(ns.get(), spec->name, make_function(*spec, module_globals()).get()));
    }
    ref bases = ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), str(class_name), bases, ns);
}

ref make_module_function(const function_spec& spec) { return make_function(spec, module_globals()); }

void log(const name& level, handle message) {
    static constinit name logger_name{"logger"};
    ref logger = global(logger_name);
    call_method(logger, level, message);
}

}  // namespace py
