#include "native/py/module.hpp"

#include "native/py/steps.hpp"

#include <atomic>
#include <string>

namespace py {

constinit name debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"};

namespace {

constexpr const char* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

// Each extension module links its own copy of this layer, so these hold the
// state of exactly one module during one interpreter lifetime. An embedding
// application may finalise the interpreter and initialise a new one; the
// clean-up registered with Py_AtExit, which runs once finalisation is
// complete whatever still refers to the module, resets them for that next
// lifetime.
const module_frame* frame = nullptr;
PyModuleDef definition{};
PyObject* the_module = nullptr;  // kept alive by `kept`
PyObject* the_globals = nullptr;
std::string the_module_name;
// The objects this module keeps for the interpreter's life, the module first.
// The interpreter's own dict owns the list, so finalisation releases it.
PyObject* kept = nullptr;
// Read by create_module in other interpreters, which may run under a GIL of
// their own.
std::atomic<PyInterpreterState*> home_interpreter{nullptr};
bool clean_up_registered = false;

void forget_layers() noexcept {
    if (frame != nullptr) {
        for (auto l = frame->layers.rbegin(); l != frame->layers.rend(); ++l) (*l)->forget();
    }
    steps_layer.forget();
    function_layer.forget();
}

// After finalisation: nothing of the old interpreter may be touched.
void forget_interpreter() {
    forget_layers();
    forget_names();
    the_module = the_globals = kept = nullptr;
    the_module_name.clear();
    home_interpreter.store(nullptr);
    clean_up_registered = false;
    // The definition was numbered by the runtime that is gone; the next
    // initialisation function call builds it afresh.
    frame = nullptr;
    definition = PyModuleDef{};
}

ref kept_key() { return format("%s (native objects)", the_module_name.c_str()); }

// Makes `module` this interpreter's module: its namespace and name for the
// bodies, and a list the interpreter owns for what must live as long as it.
void adopt(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    const char* module_name = PyModule_GetName(module);
    if (globals == nullptr || module_name == nullptr) throw_error();
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter_dict == nullptr) {
        PyErr_NoMemory();
        throw_error();
    }
    the_module_name = module_name;
    ref list = ref::steal(PyList_New(0));
    list_append(list, module);
    dict_set(interpreter_dict, kept_key(), list);
    kept = list.get();
    the_module = module;
    the_globals = globals;
}

// Undoes adopt() after a failed execution, keeping the pending exception.
void abandon() noexcept {
    forget_layers();
    if (kept != nullptr) {
        PyObject* pending = PyErr_GetRaisedException();
        try {
            check(PyDict_DelItem(PyInterpreterState_GetDict(PyInterpreterState_Get()), kept_key().get()));
        } catch (...) {
            PyErr_Clear();  // the list then stays until finalisation
        }
        PyErr_SetRaisedException(pending);
    }
    the_module = the_globals = kept = nullptr;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* home = home_interpreter.load();
    if (home != nullptr && home != PyInterpreterState_Get()) {
        PyErr_SetString(PyExc_ImportError, interpreter_change);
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
    PyInterpreterState* home = nullptr;
    if (!home_interpreter.compare_exchange_strong(home, PyInterpreterState_Get()) &&
        home != PyInterpreterState_Get()) {
        PyErr_SetString(PyExc_ImportError, interpreter_change);
        return -1;
    }
    const bool claimed = home == nullptr;
    if (the_module != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", frame->short_name);
        return -1;
    }
    try {
        adopt(module);
        function_layer.setup();
        steps_layer.setup();
        for (const layer* l : frame->layers) l->setup();
        check_declared_once();
        frame->bind_names(module);
        check_every_declaration_made(the_globals);
    } catch (...) {
        set_error_from_current_exception();
        abandon();
        if (claimed) home_interpreter.store(nullptr);
        return -1;
    }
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
    // Whatever this lifetime does with the definition, its end resets it.
    if (!clean_up_registered) {
        if (Py_AtExit(forget_interpreter) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "no room left to register the module's clean-up at interpreter exit");
            return nullptr;
        }
        clean_up_registered = true;
    }
    // The interpreter calls the init function again on every re-import; the
    // definition it already holds must not be rebuilt under it.
    if (frame != nullptr) return PyModuleDef_Init(&definition);
    frame = &f;
    definition = PyModuleDef{
        PyModuleDef_HEAD_INIT, f.short_name, f.doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
    };
    return PyModuleDef_Init(&definition);
}

handle keep(ref object) {
    list_append(kept, object);
    return object.get();  // the list holds it now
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

ref import_from(const char* module, const name& attr) { return from_import(str(module), attr); }

ref import_from(const name& module, const name& attr) { return from_import(module, attr); }

ref make_class(const class_definition& definition) {
    check_class_order(definition.name, definition.methods);
    ref ns = new_dict();
    check(PyDict_SetItemString(ns.get(), "__module__", str(module_name()).get()));
    check(PyDict_SetItemString(ns.get(), "__qualname__", str(definition.name).get()));
    check(PyDict_SetItemString(ns.get(), "__doc__", str(definition.doc).get()));
    for (const char* method : definition.methods) {
        const declaration& declared = find_declaration(definition.name, method);
        check(PyDict_SetItemString(ns.get(), method, make_function(declared, module_globals()).get()));
    }
    ref bases = ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), str(definition.name), bases, ns);
}

ref make_module_function(const name& function_name) {
    return make_function(find_declaration(nullptr, function_name.text()), module_globals());
}

void log(const name& level, handle message) {
    static constinit name logger_name{"logger"};
    ref logger = global(logger_name);
    call_method(logger, level, message);
}

}  // namespace py
