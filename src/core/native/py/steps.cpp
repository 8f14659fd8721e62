#include "native/py/steps.hpp"

namespace py {
namespace {

constexpr const char* source = "def unpack_pair(value):\n    a, b = value\n    return a, b\n";

// Held while the interpreter lives.
PyObject* unpack_pair_function = nullptr;

void setup() {
    ref code = ref::steal(Py_CompileString(source, "<core steps>", Py_file_input));
    ref namespace_ = new_dict();
    dict_set(namespace_, ref::steal(PyUnicode_InternFromString("__builtins__")), ref::borrow(PyEval_GetBuiltins()));
    ref::steal(PyEval_EvalCode(code.get(), namespace_.get(), namespace_.get()));
    unpack_pair_function = keep(getitem(namespace_, ref::steal(PyUnicode_InternFromString("unpack_pair")))).get();
}

void forget() { unpack_pair_function = nullptr; }

}  // namespace

const layer steps_layer{setup, forget};

std::array<ref, 2> unpack_pair(handle value) {
    PyObject* o = value.get();
    if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && Py_SIZE(o) == 2) {
        return {ref::borrow(PySequence_Fast_GET_ITEM(o, 0)), ref::borrow(PySequence_Fast_GET_ITEM(o, 1))};
    }
    ref pair = call(unpack_pair_function, value);
    return {ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

}  // namespace py
