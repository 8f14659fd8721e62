#include "native/py/steps.hpp"

#include "native/py/errors.hpp"

namespace py {
namespace {

constexpr const char* source = "def unpack_pair(value):\n    a, b = value\n    return a, b\n";

// Made on first need and held while the module's holding lasts. Compiled
// then rather than at import: the import compiles nothing, and most
// processes never need it.
PyObject* unpack_pair_function = nullptr;
// (module, name) -> a function of the module's globals running
// `from module import name`, made on first use.
PyObject* from_import_functions = nullptr;

ref compile_unpack_pair() {
    ref code = ref::steal(Py_CompileString(source, "<core steps>", Py_file_input));
    ref namespace_ = new_dict();
    dict_set(namespace_, ref::steal(PyUnicode_InternFromString("__builtins__")), ref::borrow(PyEval_GetBuiltins()));
    ref::steal(PyEval_EvalCode(code.get(), namespace_.get(), namespace_.get()));
    return getitem(namespace_, ref::steal(PyUnicode_InternFromString("unpack_pair")));
}

// Compiling may run an audit hook, which may need the function in turn: the
// first one made is kept.
handle unpack_pair_now() {
    if (unpack_pair_function == nullptr) {
        ref made = compile_unpack_pair();
        if (unpack_pair_function == nullptr) unpack_pair_function = keep(std::move(made)).get();
    }
    return unpack_pair_function;
}

void setup() { from_import_functions = keep(new_dict()).get(); }

void forget() {
    unpack_pair_function = nullptr;
    from_import_functions = nullptr;
}

// The statement compiled as the body of a function whose globals are this
// module's: builtins.__import__, the module's __name__ and __spec__ are read
// as the statement in the module's own code would read them.
ref from_import_function(handle module, handle attr) {
    ref source = format("def from_import():\n    from %U import %U\n    return %U\n", module.get(), attr.get(), attr.get());
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(source.get(), &size);
    if (text == nullptr) throw_error();
    ref code = ref::steal(Py_CompileString(text, "<core steps>", Py_file_input));
    PyObject* constants = reinterpret_cast<PyCodeObject*>(code.get())->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); ++i) {
        handle constant = PyTuple_GET_ITEM(constants, i);
        if (PyCode_Check(constant.get())) return ref::steal(PyFunction_New(constant.get(), module_globals().get()));
    }
    raise(PyExc_SystemError, "the import statement compiled to no function");
}

}  // namespace

const layer steps_layer{setup, forget};

std::array<ref, 2> unpack_pair(handle value) {
    PyObject* o = value.get();
    if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && Py_SIZE(o) == 2) {
        return {ref::borrow(PySequence_Fast_GET_ITEM(o, 0)), ref::borrow(PySequence_Fast_GET_ITEM(o, 1))};
    }
    ref pair = call(unpack_pair_now(), value);
    return {ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

ref from_import(handle module, handle attr) {
    ref key = ref::steal(PyTuple_Pack(2, module.get(), attr.get()));
    ref function = dict_get(from_import_functions, key);
    if (!function) {
        function = from_import_function(module, attr);
        dict_set(from_import_functions, key, function);
    }
    return call(function);
}

}  // namespace py
