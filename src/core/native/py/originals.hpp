// Guards for bodies that leave out Python steps whose every part is this
// module's own code (an object nobody will see, methods that are the
// module's own), and the tables of C functions the modules of the package
// offer one another for that. A body checks the guards at the moment it
// would run the steps; when one fails, it runs them.
#pragma once

#include "native/py/object.hpp"

#include <cstdint>
#include <vector>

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
    bool records(PyTypeObject* type) const { return type_ == type; }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
};

// What library functions read when they run, as found: while `holds()`,
// running them reads what it read when recorded. For each function its
// code, defaults, keyword defaults and closure cells; for every name its code
// (and the code nested in it) uses, the binding found in its globals, else
// its builtins, and, for each module such a binding holds, that module's
// binding of each of those names. A code object does not tell a global from
// an attribute, so every name is looked up everywhere: more is guarded than
// is read, never less. Functions and classes reached this way are followed
// too; of a class, the functions its MRO gives for those names, plus the ones
// a call of the class runs. Mutable containers reached (a dict a function
// reads as data) are not guarded: none is read on the paths guarded here.
// A Python function found under a name other than its own (a stand-in installed
// before the recording) makes the guard fail for good.
class found_reads {
public:
    // A function and everything it reaches.
    void follow(handle function);
    // `cls.method` as an instance of `cls` finds it, and what it reaches;
    // names its code uses are also looked up on `cls`.
    void follow_method(handle cls, handle method);
    bool holds() const;
    void forget();

private:
    struct binding {
        PyObject* scope;  // a dict
        PyObject* fallback;  // the builtins, looked up where `scope` has no value; or null
        PyObject* key;
        PyObject* value;  // null: absent from both
    };
    struct function_state {
        PyObject* function;
        PyObject* code;
        PyObject* defaults;
        PyObject* kwdefaults;
        PyObject* kwdefaults_copy;  // their values as found
        PyObject* cells;  // the closure's contents as found, a tuple (or null)
    };
    struct module_state {
        PyObject* module;
        PyTypeObject* type;  // a module's __class__ can be assigned
    };
    void reach(handle value, handle names, handle cls);
    void follow_function(handle function, handle cls);
    void look_up_in(handle cls, handle names, bool called);
    void bind(handle scope, handle fallback, handle key, handle names);
    bool first_visit(handle value, handle context, bool called = false);
    template <class Walk>
    void record(Walk&& walk);
    handle kept_names(ref names);

    std::vector<binding> bindings_;
    std::vector<function_state> functions_;
    std::vector<module_state> modules_;
    std::vector<found_class> classes_;
    struct visit {
        PyObject* value;
        PyObject* context;  // the names, or the class, it was followed with
        bool called;
    };
    std::vector<visit> visits_;  // during a recording
    std::vector<ref> recording_;  // the name sets of the recording under way
    bool complete_ = false;  // recording finished without a failure
    bool foreign_ = false;  // a Python function was found under a name not its own
    // The count of watched dict changes when the bindings last held.
    mutable std::uint64_t checked_at_ = ~std::uint64_t{0};
};

// A table of C functions that a module offers the other modules of the
// package in this interpreter, under `key`. It is kept in the interpreter's
// own dictionary, which only C code reads, so no module's namespace shows it.
void offer(const name& key, const void* table);
// The table offered under `key`, or nullptr.
const void* offered(const name& key);

}  // namespace py
