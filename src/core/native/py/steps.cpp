#include "native/py/steps.hpp"

namespace py {
namespace {

constexpr const char* source = "def unpack_pair(value):\n    a, b = value\n    return a, b\n";

// Made on first need and held while the module's holding lasts. Compiled
// then rather than at import: the import compiles nothing, and most
// processes never need it.
PyObject* unpack_pair_function = nullptr;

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

void setup() {}

void forget() { unpack_pair_function = nullptr; }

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

}  // namespace py
