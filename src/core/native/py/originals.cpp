#include "native/py/originals.hpp"

#include "native/py/module.hpp"

#include <cstdint>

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

namespace {

// Every name a code object and the code nested in it use, into `names`.
void add_names(handle code, handle names) {
    auto* c = reinterpret_cast<PyCodeObject*>(code.get());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_names); ++i) check(PySet_Add(names.get(), PyTuple_GET_ITEM(c->co_names, i)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_consts); ++i) {
        handle constant = PyTuple_GET_ITEM(c->co_consts, i);
        if (PyCode_Check(constant.get())) add_names(constant, names);
    }
}

// The value `key` has in `scope`, else in `fallback`: borrowed, or null.
PyObject* lookup(PyObject* scope, PyObject* fallback, PyObject* key) {
    PyObject* value = PyDict_GetItem(scope, key);
    if (value == nullptr && fallback != nullptr) value = PyDict_GetItem(fallback, key);
    return value;
}

// The cells' contents as a tuple (an empty cell as None's absence: null is
// not storable, so the cell itself stands for it).
ref cell_contents(PyObject* closure) {
    if (closure == nullptr) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(closure);
    ref contents = ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        PyObject* value = PyCell_GET(cell);
        PyTuple_SET_ITEM(contents.get(), i, Py_NewRef(value != nullptr ? value : cell));
    }
    return contents;
}

bool same_cells(PyObject* closure, PyObject* contents) {
    if (closure == nullptr) return contents == nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        PyObject* value = PyCell_GET(cell);
        if ((value != nullptr ? value : cell) != PyTuple_GET_ITEM(contents, i)) return false;
    }
    return true;
}

bool same_items(PyObject* now, PyObject* as_found) {
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(as_found)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(as_found, &pos, &key, &value)) {
        if (PyDict_GetItem(now, key) != value) return false;
    }
    return true;
}

// A Python function stored under a name other than its own was put there
// by someone (a lambda or stand-in installed before the recording), not by
// the library: what it reads is not what the library's code reads. (The
// library binds C functions under other names, splitroot for one.)
bool bound_under_own_name(PyObject* value, PyObject* key) {
    if (!PyFunction_Check(value)) return true;
    PyObject* own = reinterpret_cast<PyFunctionObject*>(value)->func_name;
    return PyUnicode_Check(own) && PyUnicode_Compare(own, key) == 0;
}

// A change to any dict a guard reads, counted by the interpreter's dict
// watcher: while the count stands, no binding a guard recorded can have
// changed, and the look-ups are skipped. Without a watcher (all taken) every
// check looks them all up.
int dict_watcher = -1;
std::uint64_t dict_changes = 0;

int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++dict_changes;
    return 0;
}

void watch(PyObject* dict) {
    if (dict == nullptr) return;
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(count_dict_change);
        if (dict_watcher < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (PyDict_Watch(dict_watcher, dict) < 0) throw_error();
}

PyObject* held(PyObject* object) { return object == nullptr ? nullptr : keep(ref::borrow(object)).get(); }

// The attribute the class's MRO gives for `key`, without running a descriptor.
ref class_attribute(PyTypeObject* type, PyObject* key) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
        ref attributes = ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (PyObject* found = PyDict_GetItem(attributes.get(), key)) return ref::borrow(found);
    }
    return {};
}

// What a class's own call runs besides the names code uses.
constinit name n_init{"__init__"}, n_new{"__new__"}, n_call{"__call__"}, n_func{"__func__"}, n_fget{"fget"}, n_fset{"fset"};

}  // namespace

// One recording: complete once it ends without a failure; the name sets it
// made, and the visits that name them, are dropped either way.
template <class Walk>
void found_reads::record(Walk&& walk) {
    complete_ = false;
    try {
        walk();
    } catch (...) {
        recording_.clear();
        visits_.clear();
        throw;
    }
    recording_.clear();
    visits_.clear();
    complete_ = true;
    checked_at_ = ~std::uint64_t{0};
}

void found_reads::follow(handle function) {
    record([&] { reach(function, kept_names(ref::steal(PySet_New(nullptr))), {}); });
}

void found_reads::follow_method(handle cls, handle method) {
    record([&] {
        ref names = ref::steal(PySet_New(nullptr));
        check(PySet_Add(names.get(), method.get()));
        look_up_in(cls, kept_names(std::move(names)), false);
    });
}

handle found_reads::kept_names(ref names) {
    handle kept = names;
    recording_.push_back(std::move(names));
    return kept;
}

// Each value is followed once for each set of names (a function's), which
// ends the walk through modules and classes that hold one another.
bool found_reads::first_visit(handle value, handle context, bool called) {
    for (const visit& seen : visits_) {
        if (seen.value == value.get() && seen.context == context.get() && seen.called == called) return false;
    }
    visits_.push_back({value.get(), context.get(), called});
    return true;
}

void found_reads::reach(handle value, handle names, handle cls) {
    PyObject* v = value.get();
    if (PyFunction_Check(v)) {
        follow_function(value, cls);
    } else if (PyMethod_Check(v)) {
        reach(PyMethod_GET_FUNCTION(v), names, cls);
        reach(PyMethod_GET_SELF(v), names, {});
    } else if (PyModule_Check(v)) {
        if (!first_visit(value, names)) return;
        bool known = false;
        for (const module_state& m : modules_) known = known || m.module == v;
        if (!known) modules_.push_back({held(v), Py_TYPE(v)});
        ref keys = ref::steal(PySequence_List(names.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            bind(PyModule_GetDict(v), {}, PyList_GET_ITEM(keys.get(), i), names);
        }
    } else if (PyType_Check(v)) {
        look_up_in(value, names, true);
    }
}

// The class's own attributes for `names`, and what its call runs where it
// may be called (a class a name holds).
void found_reads::look_up_in(handle value, handle names, bool called) {
    PyObject* v = value.get();
    if (reinterpret_cast<PyTypeObject*>(v)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) return;
    if (!first_visit(value, names, called)) return;
    {
        auto* type = reinterpret_cast<PyTypeObject*>(v);
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            bool known = (base->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) != 0;
            for (const found_class& c : classes_) known = known || c.records(base);
            if (!known) classes_.emplace_back().record(reinterpret_cast<PyObject*>(base));
        }
        ref keys = ref::steal(PySequence_List(names.get()));
        if (called) {
            for (handle implicit : {handle(n_init), handle(n_new), handle(n_call)}) list_append(keys, implicit);
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            ref found = class_attribute(type, PyList_GET_ITEM(keys.get(), i));
            if (!found || found.is(value)) continue;
            reach(found, names, value);
            // A descriptor's functions are what an instance's look-up runs.
            if (Py_IS_TYPE(found.get(), &PyClassMethod_Type) || Py_IS_TYPE(found.get(), &PyStaticMethod_Type)) {
                reach(ref::steal(PyObject_GetAttr(found.get(), n_func.get())), names, value);
            } else if (Py_IS_TYPE(found.get(), &PyProperty_Type)) {
                for (const name* part : {&n_fget, &n_fset}) {
                    reach(ref::steal(PyObject_GetAttr(found.get(), part->get())), names, value);
                }
            }
        }
    }
}

void found_reads::follow_function(handle function, handle cls) {
    if (!first_visit(function, cls)) return;
    auto* f = reinterpret_cast<PyFunctionObject*>(function.get());
    bool known = false;
    for (const function_state& s : functions_) known = known || s.function == function.get();
    if (!known) {
        PyObject* kwdefaults_copy = f->func_kwdefaults != nullptr && PyDict_Check(f->func_kwdefaults)
                                        ? keep(ref::steal(PyDict_Copy(f->func_kwdefaults))).get()
                                        : nullptr;
        ref cells = cell_contents(f->func_closure);
        functions_.push_back({held(function.get()), held(f->func_code), held(f->func_defaults),
                              held(f->func_kwdefaults), kwdefaults_copy, cells ? keep(std::move(cells)).get() : nullptr});
        if (kwdefaults_copy != nullptr) watch(f->func_kwdefaults);
    }
    ref own_names = ref::steal(PySet_New(nullptr));
    add_names(f->func_code, own_names);
    handle names = kept_names(std::move(own_names));
    ref keys = ref::steal(PySequence_List(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        bind(f->func_globals, f->func_builtins, PyList_GET_ITEM(keys.get(), i), names);
    }
    if (cls) look_up_in(cls, names, false);
    if (f->func_closure != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->func_closure); ++i) {
            PyObject* value = PyCell_GET(PyTuple_GET_ITEM(f->func_closure, i));
            if (value != nullptr) reach(value, names, {});
        }
    }
}

void found_reads::bind(handle scope, handle fallback, handle key, handle names) {
    PyObject* value = lookup(scope.get(), fallback.get(), key.get());
    bool known = false;
    for (const binding& b : bindings_) known = known || (b.scope == scope.get() && PyUnicode_Compare(b.key, key.get()) == 0);
    if (!known) {
        bindings_.push_back({scope.get(), fallback.get(), held(key.get()), held(value)});
        watch(scope.get());
        watch(fallback.get());
        if (value != nullptr && !bound_under_own_name(value, key.get())) foreign_ = true;
    }
    // Followed again with these names: a module read here may be read for
    // other attributes than where it was first found.
    if (value != nullptr) reach(value, names, {});
}

bool found_reads::holds() const {
    if (!complete_ || foreign_) return false;
    for (const found_class& c : classes_) {
        if (!c.holds()) return false;
    }
    for (const module_state& m : modules_) {
        if (Py_TYPE(m.module) != m.type) return false;
    }
    for (const function_state& s : functions_) {
        auto* f = reinterpret_cast<PyFunctionObject*>(s.function);
        if (f->func_code != s.code || f->func_defaults != s.defaults || f->func_kwdefaults != s.kwdefaults) return false;
        if (!same_cells(f->func_closure, s.cells)) return false;
    }
    if (dict_watcher >= 0 && checked_at_ == dict_changes) return true;
    for (const function_state& s : functions_) {
        if (s.kwdefaults_copy != nullptr && !same_items(s.kwdefaults, s.kwdefaults_copy)) return false;
    }
    for (const binding& b : bindings_) {
        if (lookup(b.scope, b.fallback, b.key) != b.value) return false;
    }
    // Changed only elsewhere (another name of a module, builtins._): the
    // look-ups are skipped again until the next change.
    checked_at_ = dict_changes;
    return true;
}

void found_reads::forget() {
    bindings_.clear();
    functions_.clear();
    modules_.clear();
    for (found_class& c : classes_) c.forget();
    classes_.clear();
    visits_.clear();
    complete_ = foreign_ = false;
    checked_at_ = ~std::uint64_t{0};
    // The interpreter that held the watcher is gone with it.
    dict_watcher = -1;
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
