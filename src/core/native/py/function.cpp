#include "native/py/function.hpp"

#include "native/py/holding.hpp"
#include "native/py/module.hpp"
#include "native/py/python_twin.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace py {
namespace {

// The fields of a Python function that a caller can see and change, with
// the same rules: name and qualname always strings, defaults a tuple or
// absent, and so on.
struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const declaration* declared;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;       // absent (NULL) reads as None
    PyObject* doc;          // absent (NULL) reads as None
    bool doc_pending;       // the declared doc, made when first read
    PyObject* defaults;     // tuple or absent, like a Python function's
    PyObject* kwdefaults;   // dict or absent
    PyObject* type_params;  // tuple
    PyObject* twin;         // the Python function of the same interface (python_twin.hpp); made when first needed
    PyObject* code;         // the twin's code object, kept when the collector clears the rest
    PyObject* binder;       // the interpreter's binding of this interface (compile_binder); made when first needed
    PyObject* param_names;  // tuple of interned parameter names
    PyObject* globals;      // the defining module's namespace, as a Python function's __globals__
    PyObject* builtins;
    PyObject* closure;  // always None
    PyObject* dict;
    PyObject* weakreflist;
    std::uint64_t holding;  // the module's holding it was made in (holding.hpp)
};

function_object* as_function(PyObject* o) { return reinterpret_cast<function_object*>(o); }

Py_ssize_t param_count(function_object* f) { return static_cast<Py_ssize_t>(f->declared->params.size()); }

// Defaults count as they stand now: __defaults__ may have been replaced,
// even by a tuple longer than the parameter list.
Py_ssize_t default_count(handle defaults) { return defaults ? PyTuple_GET_SIZE(defaults.get()) : 0; }

handle twin_of(function_object* f);

// A function outlives its module's holding only in a dying interpreter (a
// finaliser run by its last collection) or after a failed import: the
// module's state it would read is gone, so it refuses to run.
void require_holding(function_object* f) {
    if (holding::is(f->holding)) return;
    PyErr_Format(PyExc_RuntimeError, "%U(): its module is no longer loaded in this interpreter", f->qualname);
    throw_error();
}

handle binder_of(function_object* f);
ref run_body(function_object* f, const args& a);
void check_types(function_object* f, PyObject* const* bound);

// Arguments the native binder does not take (any that do not bind, and
// keywords that are not exact strings, whose comparisons run their own
// code): bound by the interpreter, for a Python function of this interface
// with this function's name and current defaults. What it raises is raised
// as it is: the TypeError in the running release's words, "Did you mean"
// included, or whatever a keyword's own methods raised. What it binds is
// the binding.
ref bound_by_interpreter(function_object* f, PyObject* const* stack, size_t nargsf, PyObject* kwnames) {
    static constinit name n_name{"__name__"}, n_qualname{"__qualname__"}, n_defaults{"__defaults__"},
        n_kwdefaults{"__kwdefaults__"};
    handle binder = binder_of(f);
    ref stand_in = ref::steal(PyFunction_New(PyFunction_GetCode(binder.get()), PyFunction_GetGlobals(binder.get())));
    setattr(stand_in, n_name, f->name);
    setattr(stand_in, n_qualname, f->qualname);
    setattr(stand_in, n_defaults, f->defaults ? f->defaults : Py_None);
    setattr(stand_in, n_kwdefaults, f->kwdefaults ? f->kwdefaults : Py_None);
    ref bound = ref::steal(PyObject_Vectorcall(stand_in.get(), stack, nargsf, kwnames));
    const Py_ssize_t count = param_count(f);
    PyObject* values[max_params] = {};
    for (Py_ssize_t i = 0; i < count; i++) values[i] = PyTuple_GET_ITEM(bound.get(), i);
    PyObject* extra = f->declared->var_keyword != nullptr ? PyTuple_GET_ITEM(bound.get(), count) : nullptr;
    check_types(f, values);
    return run_body(f, args(values, extra));
}

Py_ssize_t find_param(function_object* f, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    for (Py_ssize_t i = 0; i < count; i++) {  // keywords are usually interned
        if (PyTuple_GET_ITEM(f->param_names, i) == keyword) return i;
    }
    // Exact strings only: comparing them runs no code of the caller's.
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(f->param_names, i), keyword) == 0) return i;
    }
    return -1;
}

void check_types(function_object* f, PyObject* const* bound) {
    std::size_t i = 0;
    for (const param& p : f->declared->params) {
        PyObject* v = bound[i++];
        switch (p.accepts) {
            case accept::any: break;
            case accept::str: require_exact(v, &PyUnicode_Type, p.name, false); break;
            case accept::str_or_none: require_exact(v, &PyUnicode_Type, p.name, true); break;
            case accept::dict: require_exact(v, &PyDict_Type, p.name, false); break;
            case accept::dict_or_none: require_exact(v, &PyDict_Type, p.name, true); break;
            case accept::list: require_exact(v, &PyList_Type, p.name, false); break;
            case accept::list_or_none: require_exact(v, &PyList_Type, p.name, true); break;
        }
    }
}

ref run_body(function_object* f, const args& a) {
    call_depth frame;
    return f->declared->body(a);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* stack, size_t nargsf, PyObject* kwnames) noexcept {
    function_object* f = as_function(callable);
    return boundary([&]() -> ref {
        require_holding(f);
        const Py_ssize_t count = param_count(f);
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        const bool var_keyword = f->declared->var_keyword != nullptr;
        if (nkw == 0 && nargs == count && !var_keyword) {
            check_types(f, stack);
            return run_body(f, args(stack, nullptr));
        }
        // Binds as the interpreter binds a Python function's arguments:
        // positionals, then keywords, then the surplus check, then defaults.
        PyObject* bound[max_params] = {};
        for (Py_ssize_t i = 0; i < nargs && i < count; i++) bound[i] = stack[i];
        ref extra = var_keyword ? new_dict() : ref();
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = stack[nargs + k];
            if (!PyUnicode_CheckExact(keyword)) return bound_by_interpreter(f, stack, nargsf, kwnames);
            Py_ssize_t j = find_param(f, keyword);
            if (j < 0) {
                if (!var_keyword) return bound_by_interpreter(f, stack, nargsf, kwnames);
                dict_set(extra, keyword, value);
                continue;
            }
            if (bound[j] != nullptr) return bound_by_interpreter(f, stack, nargsf, kwnames);
            bound[j] = value;
        }
        // Held for the call: the body may replace __defaults__ while it runs.
        ref defaults = ref::borrow(f->defaults);
        if (nargs > count) return bound_by_interpreter(f, stack, nargsf, kwnames);
        if (nargs < count) {
            const Py_ssize_t defcount = default_count(defaults);
            const Py_ssize_t required = count - defcount;  // negative for a surplus of defaults
            for (Py_ssize_t i = nargs; i < required; i++) {
                if (bound[i] == nullptr) return bound_by_interpreter(f, stack, nargsf, kwnames);
            }
            for (Py_ssize_t i = nargs > required ? nargs - required : 0; i < defcount; i++) {
                if (bound[required + i] == nullptr) bound[required + i] = PyTuple_GET_ITEM(defaults.get(), i);
            }
        }
        check_types(f, bound);
        return run_body(f, args(bound, extra.get()));
    });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled and copied by reference, as Python functions are: a string result
// names the object by its qualified name in its module.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->twin);
    Py_VISIT(f->binder);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->type_params);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    return 0;
}

// As for a Python function: the name fields stay strings, the code stays.
int function_clear(PyObject* self) {
    function_object* f = as_function(self);
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);  // immortal: cannot fail
    Py_XSETREF(f->name, Py_NewRef(empty));
    Py_XSETREF(f->qualname, empty);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->twin);
    Py_CLEAR(f->binder);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    function_object* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->closure);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- the attributes, with a Python function's rules and messages ----------

// A field that takes any object and may be deleted, reading None then.
template <PyObject* function_object::*field>
PyObject* get_optional(PyObject* self, void*) {
    PyObject* value = as_function(self)->*field;
    return Py_NewRef(value ? value : Py_None);
}
template <PyObject* function_object::*field>
int set_optional(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->*field, Py_XNewRef(value));
    return 0;
}

// A field that must always hold a string (__name__, __qualname__).
template <PyObject* function_object::*field>
PyObject* get_string(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->*field);
}
template <PyObject* function_object::*field>
int set_string(PyObject* self, PyObject* value, void* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char*>(message));
        return -1;
    }
    Py_XSETREF(as_function(self)->*field, Py_NewRef(value));
    return 0;
}

// __defaults__ and __kwdefaults__: None deletes; audited like a Python
// function's, since they change what a call binds.
template <PyObject* function_object::*field, int (*type_check)(PyObject*)>
int set_defaults(PyObject* self, PyObject* value, const char* attribute, const char* message) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !type_check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    int audited = value ? PySys_Audit("object.__setattr__", "OsO", self, attribute, value)
                        : PySys_Audit("object.__delattr__", "Os", self, attribute);
    if (audited < 0) return -1;
    Py_XSETREF(as_function(self)->*field, Py_XNewRef(value));
    return 0;
}

int tuple_check(PyObject* o) { return PyTuple_Check(o); }
int dict_check(PyObject* o) { return PyDict_Check(o); }

int set_positional_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults<&function_object::defaults, tuple_check>(self, value, "__defaults__",
                                                                 "__defaults__ must be set to a tuple object");
}
int set_keyword_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults<&function_object::kwdefaults, dict_check>(self, value, "__kwdefaults__",
                                                                  "__kwdefaults__ must be set to a dict object");
}

// The twin, made from the declaration when first needed. Making it runs
// Python code (an audit hook may see the compilation), which may ask for
// the twin again: the first one made is kept.
ref make_twin(const function_object* f);
handle twin_of(function_object* f) {
    if (f->twin == nullptr) {
        require_holding(f);
        ref made = make_twin(f);
        if (f->twin == nullptr) f->twin = made.release();
    }
    return f->twin;
}

// The same for the binder.
ref make_binder(const function_object* f);
handle binder_of(function_object* f) {
    if (f->binder == nullptr) {
        ref made = make_binder(f);
        if (f->binder == nullptr) f->binder = made.release();
    }
    return f->binder;
}

// __annotations__ and __annotate__ are the twin's: reading, assigning and
// deleting them follow the interpreter's own rules for a Python function
// with these string annotations, whatever the release, and ours alone.
template <const name& attribute>
PyObject* get_twins(PyObject* self, void*) {
    return boundary([&] { return getattr(twin_of(as_function(self)), attribute); });
}
template <const name& attribute>
int set_twins(PyObject* self, PyObject* value, void*) {
    PyObject* done = boundary([&] {
        check(PyObject_SetAttr(twin_of(as_function(self)).get(), attribute.get(), value));
        return none();
    });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}
constinit name n_annotations{"__annotations__"}, n_annotate{"__annotate__"};

PyObject* get_type_params(PyObject* self, void*) {
    PyObject* value = as_function(self)->type_params;
    return value ? Py_NewRef(value) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

ref make_doc_object(const declaration& declared);

// Made from the declaration when first read: most functions' docs and code
// objects are never asked for, and making them all at import would cost
// the import a good part of its time.
PyObject* get_doc(PyObject* self, void*) {
    function_object* f = as_function(self);
    if (f->doc_pending) {
        PyObject* doc = boundary([&] { return make_doc_object(*f->declared); });
        if (doc == nullptr) return nullptr;
        f->doc = doc;
        f->doc_pending = false;
    }
    return Py_NewRef(f->doc ? f->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void*) {
    function_object* f = as_function(self);
    f->doc_pending = false;
    Py_XSETREF(f->doc, Py_XNewRef(value));
    return 0;
}

// A lookup or deletion that fails for want of the attribute raises what it
// raises on a Python function (whose type's name the message shows), with
// ours as the exception's object, so that the interpreter's "Did you mean"
// hint is drawn from ours. Where the twin has the attribute, our own error
// stands.
PyObject* missing_attribute(function_object* f, PyObject* attribute, PyObject* (*attempt)(handle, PyObject*)) {
    ref ours = ref::steal(PyErr_GetRaisedException());
    if (f->twin == nullptr && !holding::is(f->holding)) {
        PyErr_SetRaisedException(ours.release());
        return nullptr;
    }
    PyObject* twins = boundary([&]() -> ref {
        ref done = ref::steal_or_null(attempt(twin_of(f), attribute));
        if (done || !PyErr_ExceptionMatches(PyExc_AttributeError)) return done;
        ref error = ref::steal(PyErr_GetRaisedException());
        static constinit name n_obj{"obj"};
        setattr(error, n_obj, reinterpret_cast<PyObject*>(f));
        PyErr_SetRaisedException(error.release());
        throw_error();
    });
    if (twins != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_XDECREF(twins);
        PyErr_SetRaisedException(ours.release());
    }
    return nullptr;
}

PyObject* function_getattro(PyObject* self, PyObject* attribute) {
    PyObject* found = PyObject_GenericGetAttr(self, attribute);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    return missing_attribute(as_function(self), attribute,
                             [](handle twin, PyObject* a) { return PyObject_GetAttr(twin.get(), a); });
}

int function_setattro(PyObject* self, PyObject* attribute, PyObject* value) {
    if (PyObject_GenericSetAttr(self, attribute, value) == 0) return 0;
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    // The twin's namespace is always empty: deleting there deletes nothing.
    missing_attribute(as_function(self), attribute, [](handle twin, PyObject* a) -> PyObject* {
        return PyObject_DelAttr(twin.get(), a) == 0 ? Py_NewRef(Py_None) : nullptr;
    });
    return -1;
}

// Read-only: the body is native, so no other code object can take its place.
PyObject* get_code(PyObject* self, void*) {
    if (PySys_Audit("object.__getattr__", "Os", self, "__code__") < 0) return nullptr;
    function_object* f = as_function(self);
    if (f->code == nullptr) {
        // Read without the twin's own audit event: the caller asked for ours.
        PyObject* code = boundary([&] { return ref::borrow(PyFunction_GetCode(twin_of(f).get())); });
        if (code == nullptr) return nullptr;
        if (f->code == nullptr) f->code = code;
        else Py_DECREF(code);
    }
    return Py_NewRef(f->code);
}

// The object reports the class of Python functions, so that isinstance()
// and everything built on it (inspect.isfunction, help()) takes it for one;
// type() still tells the truth. Assignment goes to object's own __class__
// rule, which refuses it here exactly as it does for a Python function.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }
int set_class(PyObject* self, PyObject* value, void*) {
    PyObject* object_dict = PyType_GetDict(&PyBaseObject_Type);
    PyObject* descriptor = nullptr;
    int found = PyDict_GetItemStringRef(object_dict, "__class__", &descriptor);
    Py_DECREF(object_dict);
    if (found <= 0) {
        if (found == 0) PyErr_SetString(PyExc_SystemError, "object has no __class__ descriptor");
        return -1;
    }
    int done = Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value);
    Py_DECREF(descriptor);
    return done;
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function_object, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function_object, weakreflist), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(function_object, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(function_object, builtins), Py_READONLY, nullptr},
    {"__closure__", Py_T_OBJECT_EX, offsetof(function_object, closure), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

char name_message[] = "__name__ must be set to a string object";
char qualname_message[] = "__qualname__ must be set to a string object";

PyGetSetDef function_getset[] = {
    {"__name__", get_string<&function_object::name>, set_string<&function_object::name>, nullptr, name_message},
    {"__qualname__", get_string<&function_object::qualname>, set_string<&function_object::qualname>, nullptr,
     qualname_message},
    {"__module__", get_optional<&function_object::module>, set_optional<&function_object::module>, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_twins<n_annotations>, set_twins<n_annotations>, nullptr, nullptr},
    {"__defaults__", get_optional<&function_object::defaults>, set_positional_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_optional<&function_object::kwdefaults>, set_keyword_defaults, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__class__", get_class, set_class, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Kept only where the interpreter's functions have it (3.14 and later).
    {"__annotate__", get_twins<n_annotate>, set_twins<n_annotate>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef& annotate_entry = function_getset[std::size(function_getset) - 2];

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "core.function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// This interpreter's function type, made in the exec slot.
PyTypeObject* the_type = nullptr;

// Whether the interpreter's own functions have `attribute`.
bool python_functions_have(const name& attribute) {
    ref function_dict = ref::steal(PyType_GetDict(&PyFunction_Type));
    return dict_contains(function_dict, attribute);
}

void setup_type() {
    // The same answer in every interpreter of the process; once the entry is
    // gone, types made earlier, which still use the table, see no change.
    if (annotate_entry.name != nullptr && !python_functions_have(n_annotate)) annotate_entry = PyGetSetDef{};
    the_type = reinterpret_cast<PyTypeObject*>(keep(ref::steal(PyType_FromSpec(&function_type_spec))).get());
}

void forget_type() { the_type = nullptr; }

ref default_object(default_value d) {
    switch (d) {
        case default_value::none: return none();
        case default_value::empty_str: return ref::steal(PyUnicode_FromStringAndSize("", 0));
        case default_value::true_: return boolean(true);
        case default_value::false_: return boolean(false);
        case default_value::one_day: return from_double(86400.0);
        case default_value::playwright: return str("playwright");
        case default_value::four_gib: return ref::steal(PyLong_FromLongLong(4294967296LL));
        case default_value::required: break;
    }
    return {};
}

std::string default_repr(default_value d) {
    switch (d) {
        case default_value::none: return "None";
        case default_value::empty_str: return "''";
        case default_value::true_: return "True";
        case default_value::false_: return "False";
        case default_value::one_day: return "86400.0";
        case default_value::playwright: return "'playwright'";
        case default_value::four_gib: return "4294967296";
        case default_value::required: break;
    }
    return {};
}

// "Qualname(self, category: str = '', ...) -> Return", then the text.
std::string make_doc(const declaration& declared, const std::string& qualname) {
    std::string line = qualname;
    line += '(';
    bool first = true;
    for (const param& p : declared.params) {
        if (!first) line += ", ";
        first = false;
        line += p.name;
        if (p.annotation) {
            line += ": ";
            line += p.annotation;
        }
        if (p.dflt != default_value::required) {
            line += p.annotation ? " = " : "=";
            line += default_repr(p.dflt);
        }
    }
    if (declared.var_keyword) {
        if (!first) line += ", ";
        line += "**";
        line += declared.var_keyword;
    }
    line += ')';
    if (declared.returns) {
        line += " -> ";
        line += declared.returns;
    }
    if (declared.doc && *declared.doc) {
        line += "\n\n";
        line += declared.doc;
    }
    return line;
}

constinit name n_name_key{"__name__"}, n_builtins{"__builtins__"};

// Python's rule for a function's builtins: its namespace's __builtins__,
// else the interpreter's.
ref builtins_of(handle globals) {
    ref builtins = dict_get(globals, n_builtins);
    if (builtins && PyModule_Check(builtins.get())) return ref::borrow(PyModule_GetDict(builtins.get()));
    if (builtins) return builtins;
    return ref::borrow(PyEval_GetBuiltins());
}

}  // namespace

const layer function_layer{setup_type, forget_type};

std::string qualified_name(const char* owner, const char* function_name) {
    return owner == nullptr ? std::string(function_name) : std::string(owner) + '.' + function_name;
}

ref make_function(const declaration& declared, handle globals) {
    if (the_type == nullptr) raise(PyExc_SystemError, "native function made before its module was executed");
    ref obj = ref::steal(PyType_GenericAlloc(the_type, 0));
    function_object* f = as_function(obj.get());
    f->vectorcall = function_vectorcall;
    f->declared = &declared;
    f->name = ref::steal(PyUnicode_InternFromString(declared.name)).release();
    const std::string qualname = qualified_name(declared.owner, declared.name);
    f->qualname = str(qualname.c_str()).release();
    f->globals = Py_NewRef(globals.get());
    f->builtins = builtins_of(globals).release();
    f->closure = Py_NewRef(Py_None);
    // Python's rule: a function's __module__ is its namespace's __name__.
    f->module = dict_get(globals, n_name_key).release();
    f->doc_pending = true;
    f->holding = holding::number();

    const Py_ssize_t count = static_cast<Py_ssize_t>(declared.params.size());
    ref varnames = ref::steal(PyTuple_New(count + (declared.var_keyword ? 1 : 0)));
    ref defaults = new_list();
    Py_ssize_t i = 0;
    for (const param& p : declared.params) {
        ref pname = ref::steal(PyUnicode_InternFromString(p.name));
        if (p.dflt != default_value::required) list_append(defaults, default_object(p.dflt));
        PyTuple_SET_ITEM(varnames.get(), i++, pname.release());
    }
    if (declared.var_keyword) {
        PyTuple_SET_ITEM(varnames.get(), i, ref::steal(PyUnicode_InternFromString(declared.var_keyword)).release());
    }
    f->param_names = ref::steal(PyTuple_GetSlice(varnames.get(), 0, count)).release();
    if (PyList_GET_SIZE(defaults.get()) != 0) f->defaults = ref::steal(PyList_AsTuple(defaults.get())).release();
    return obj;  // PyType_GenericAlloc already tracks it for the collector
}

namespace {

// Both from the declaration as made, whatever __qualname__ has become since.
ref make_doc_object(const declaration& declared) {
    std::string doc = make_doc(declared, qualified_name(declared.owner, declared.name));
    return str(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

// From the declaration as made, in the namespace it was made in.
ref make_twin(const function_object* f) {
    const declaration& declared = *f->declared;
    // A function already cleared by the collector has no namespace left.
    ref globals = f->globals ? ref::borrow(f->globals) : new_dict();
    return compile_twin(declared, make_doc(declared, qualified_name(declared.owner, declared.name)), globals);
}

ref make_binder(const function_object* f) {
    ref globals = f->globals ? ref::borrow(f->globals) : new_dict();
    return compile_binder(*f->declared, globals);
}

bool is_declared(PyObject* value, default_value d) {
    switch (d) {
        case default_value::none: return value == Py_None;
        case default_value::empty_str: return PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 0;
        case default_value::true_: return value == Py_True;
        case default_value::false_: return value == Py_False;
        case default_value::one_day: return PyFloat_CheckExact(value) && PyFloat_AS_DOUBLE(value) == 86400.0;
        case default_value::playwright:
            return PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, "playwright") == 0;
        case default_value::four_gib:
            return PyLong_CheckExact(value) && PyLong_AsLongLong(value) == 4294967296LL;
        case default_value::required: break;
    }
    return false;
}

}  // namespace

bool is_made_from(handle object, const declaration& declared) {
    return the_type != nullptr && Py_IS_TYPE(object.get(), the_type) &&
           as_function(object.get())->declared == &declared;
}

bool has_declared_defaults(handle function) {
    if (the_type == nullptr || Py_TYPE(function.get()) != the_type) return false;
    function_object* f = as_function(function.get());
    Py_ssize_t declared = 0;
    for (const param& p : f->declared->params) declared += p.dflt != default_value::required;
    if (default_count(f->defaults) != declared) return false;
    Py_ssize_t i = 0;
    for (const param& p : f->declared->params) {
        if (p.dflt != default_value::required && !is_declared(PyTuple_GET_ITEM(f->defaults, i++), p.dflt)) return false;
    }
    return true;
}

}  // namespace py
