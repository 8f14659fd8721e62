#include "native/py/originals.hpp"

#include "native/py/module.hpp"

namespace py {

void made_class::record(handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(keep(ref::borrow(cls)).get());
    // No tag can be had once the interpreter has handed out all it has; the
    // guard then never holds, and the steps always run.
    tag_ = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    type_ = type;
}

bool made_class::is(handle cls) const {
    return tag_ != 0 && cls.get() == reinterpret_cast<PyObject*>(type_) && type_->tp_version_tag == tag_ &&
           Py_IS_TYPE(cls.get(), &PyType_Type);
}

bool binds(handle obj, handle attr, handle function) {
    ref bound = getattr(obj, attr);
    return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == function.get() &&
           PyMethod_GET_SELF(bound.get()) == obj.get();
}

void offer(const name& key, const void* table) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_NoMemory();
        throw_error();
    }
    ref capsule = ref::steal(PyCapsule_New(const_cast<void*>(table), key.text(), nullptr));
    dict_set(shared, key, capsule);
}

const void* offered(const name& key) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) return nullptr;
    ref capsule = dict_get(shared, key);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), key.text())) return nullptr;
    return PyCapsule_GetPointer(capsule.get(), key.text());
}

}  // namespace py
