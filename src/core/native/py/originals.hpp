// Guards for bodies that leave out Python steps whose every part is this
// module's own code (an object nobody will see, methods that are the
// module's own), and the tables of C functions the modules of the package
// offer one another for that. A body checks the guards at the moment it
// would run the steps; when one fails, it runs them.
#pragma once

#include "native/py/object.hpp"

namespace py {

// A class this module made, as it made it: while `is(cls)` holds, every
// look-up on the class (its methods, __init__, __new__, __setattr__,
// descriptors) finds what the module put there. The common case costs a
// comparison: the class's version tag, which the interpreter clears on any
// change to the class or its bases, is still the one recorded. After a
// change, the class's attributes and bases are compared with those it was
// made with, so a class changed and put back counts as made again. The
// class is kept alive for the interpreter's life, so no other object can
// take its place.
class made_class {
public:
    void record(handle cls);  // once the class is complete
    void forget() {
        type_ = nullptr;
        attributes_ = mro_ = nullptr;
        tag_ = 0;
    }
    bool is(handle cls);
    // The object's class is that class, unchanged.
    bool made(handle obj) { return is(reinterpret_cast<PyObject*>(Py_TYPE(obj.get()))); }
    // That, and nothing in the object's own attributes stands in for the
    // class's `attr`: `obj.attr` is the class's own, bound to `obj`.
    bool binds_own(handle obj, handle attr);

private:
    bool unchanged();

    PyTypeObject* type_ = nullptr;
    PyObject* attributes_ = nullptr;  // a copy of the class's dict as made
    PyObject* mro_ = nullptr;
    unsigned int tag_ = 0;
};

// A class the module did not make (a library's), as the module found it:
// while `holds()`, its version tag is the one recorded, so neither it nor a
// base has changed since. A changed class stays changed for the guard, even
// when put back.
class found_class {
public:
    void record(handle cls);
    void forget() {
        type_ = nullptr;
        tag_ = 0;
    }
    bool holds() const { return tag_ != 0 && type_->tp_version_tag == tag_; }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
};

// A table of C functions that a module offers the other modules of the
// package in this interpreter, under `key`. It is kept in the interpreter's
// own dictionary, which only C code reads, so no module's namespace shows it.
void offer(const name& key, const void* table);
// The table offered under `key`, or nullptr.
const void* offered(const name& key);

}  // namespace py
