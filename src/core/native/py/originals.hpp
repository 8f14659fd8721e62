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
// descriptors) finds what the module put there. The class's version tag,
// which the interpreter clears on any change to the class, is still the one
// recorded; the class is kept alive for the interpreter's life, so no other
// object can take its place.
class made_class {
public:
    void record(handle cls);  // once the class is complete
    void forget() {
        type_ = nullptr;
        tag_ = 0;
    }
    bool is(handle cls) const;
    // The object's class is that class, unchanged.
    bool made(handle obj) const { return is(reinterpret_cast<PyObject*>(Py_TYPE(obj.get()))); }
    handle get() const { return reinterpret_cast<PyObject*>(type_); }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
};

// Whether `obj.attr` is `function` bound to `obj`, so that nothing in the
// object's own attributes stands in for the method.
bool binds(handle obj, handle attr, handle function);

// A table of C functions that a module offers the other modules of the
// package in this interpreter, under `key`. It is kept in the interpreter's
// own dictionary, which only C code reads, so no module's namespace shows it.
void offer(const name& key, const void* table);
// The table offered under `key`, or nullptr.
const void* offered(const name& key);

}  // namespace py
