/*
 * Remembers how a class looked at one moment and later answers whether it still looks so, and
 * passes C tables between modules as capsules. A made_class must be recorded before is() can
 * succeed; is() tries the version tag first, then falls back to unchanged(), which compares the
 * kept copies and renews the tag so the next check is short again. offer() and offered() meet in
 * the interpreter's dictionary, where one key serves as both dict key and capsule name.
 */
#include "native/py/originals.hpp"

#include "native/py/module.hpp"

namespace py {

void made_class::record(handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(keep(ref::borrow(cls)).get());
    ref attributes = ref::steal(PyType_GetDict(type));
    attributes_ = keep(ref::steal(PyDict_Copy(attributes.get()))).get();
    mro_ = keep(ref::borrow(type->tp_mro)).get();
    type_ = type;
    tag_ = 0;
    // Called for its side effect: the copy has just been taken, so the comparison passes and
    // stores a tag.
    unchanged();
}

bool made_class::is(handle cls) {
    if (type_ == nullptr || cls.get() != reinterpret_cast<PyObject*>(type_) || !Py_IS_TYPE(cls.get(), &PyType_Type)) {
        return false;
    }
    // Zero means no valid tag, so without the first test an invalidated class would match an unset
    // tag_ as 0 == 0.
    if (tag_ != 0 && type_->tp_version_tag == tag_) return true;
    return unchanged();
}

bool made_class::unchanged() {
    if (type_->tp_mro != mro_) return false;
    ref attributes = ref::steal(PyType_GetDict(type_));
    // With equal sizes, finding each recorded key below also rules out added ones.
    if (PyDict_GET_SIZE(attributes.get()) != PyDict_GET_SIZE(attributes_)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(attributes_, &pos, &key, &value)) {
        ref now = dict_get(attributes, key);
        if (now.get() != value) return false;
    }
    // Remembered for the next time. No tag can be had once the interpreter
    // has handed out all it has; every check then compares the attributes.
    tag_ = PyUnstable_Type_AssignVersionTag(type_) ? type_->tp_version_tag : 0;
    return true;
}

void found_class::record(handle cls) {
    type_ = reinterpret_cast<PyTypeObject*>(keep(ref::borrow(cls)).get());
    tag_ = PyUnstable_Type_AssignVersionTag(type_) ? type_->tp_version_tag : 0;
}

bool made_class::binds_own(handle obj, handle attr) {
    if (!made(obj)) return false;
    ref own = ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
    return !dict_contains(own, attr);
}

void offer(const name& key, const void* table) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_NoMemory();
        throw_error();
    }
    // No destructor is given, so the table must outlive the capsule.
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
