#include "native/py/function.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace py {
namespace {

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function_spec* spec;
    Py_ssize_t first_default;  // index of the first parameter with a default
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;   // tuple or None, like a Python function's
    PyObject* signature;  // inspect.Signature, built on first request
    PyObject* param_names;  // tuple of interned parameter names
    PyObject* globals;      // the defining module's namespace, as a Python function's __globals__
    PyObject* dict;
    PyObject* weakreflist;
};

function_object* as_function(PyObject* o) { return reinterpret_cast<function_object*>(o); }

// Python's own argument-binding messages (CPython's ceval), so that a caller
// cannot tell these functions from functions written in Python.

[[noreturn]] void too_many_positional(function_object* f, Py_ssize_t given) {
    Py_ssize_t count = static_cast<Py_ssize_t>(f->spec->params.size());
    Py_ssize_t defcount = count - f->first_default;
    if (defcount) {
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->qualname, f->first_default, count, given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname,
                     count, count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    }
    throw_error();
}

[[noreturn]] void missing_arguments(function_object* f, PyObject* const* bound, Py_ssize_t nargs) {
    ref names = new_list();
    for (Py_ssize_t i = nargs; i < f->first_default; i++) {
        if (bound[i] == nullptr) list_append(names, ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i))));
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    ref joined;
    if (len == 1) {
        joined = ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        joined = format("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1));
    } else {
        ref tail = format(", %U, and %U", PyList_GET_ITEM(names.get(), len - 2), PyList_GET_ITEM(names.get(), len - 1));
        ref head = ref::steal(PyList_GetSlice(names.get(), 0, len - 2));
        ref sep = str(", ");
        ref front = ref::steal(PyUnicode_Join(sep.get(), head.get()));
        joined = ref::steal(PyUnicode_Concat(front.get(), tail.get()));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, len,
                 len == 1 ? "" : "s", joined.get());
    throw_error();
}

// The closest candidate as traceback's pure-Python fallback chooses it, for
// an interpreter built without the _suggestions accelerator (the Windows
// builds): the same rule, with traceback's own distance function.
ref suggestion_without_accelerator(handle candidates, handle keyword) {
    static constinit name n_distance{"_levenshtein_distance"}, n_max_items{"_MAX_CANDIDATE_ITEMS"},
        n_max_size{"_MAX_STRING_SIZE"}, n_move_cost{"_MOVE_COST"};
    ref traceback = ref::steal(PyImport_ImportModule("traceback"));
    Py_ssize_t max_items = PyLong_AsSsize_t(getattr(traceback, n_max_items).get());
    Py_ssize_t max_size = PyLong_AsSsize_t(getattr(traceback, n_max_size).get());
    Py_ssize_t move_cost = PyLong_AsSsize_t(getattr(traceback, n_move_cost).get());
    if (PyErr_Occurred()) throw_error();
    Py_ssize_t keyword_length = PyUnicode_GET_LENGTH(keyword.get());
    if (PyList_GET_SIZE(candidates.get()) > max_items || keyword_length > max_size) return {};
    ref distance_of = getattr(traceback, n_distance);
    Py_ssize_t best_distance = keyword_length;
    ref suggestion;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); i++) {
        handle candidate = PyList_GET_ITEM(candidates.get(), i);
        if (PyUnicode_Compare(candidate.get(), keyword.get()) == 0) continue;
        // No more than a third of the characters involved may need a change,
        // and matches already beaten are not taken.
        Py_ssize_t max_distance = (PyUnicode_GET_LENGTH(candidate.get()) + keyword_length + 3) * move_cost / 6;
        if (max_distance > best_distance - 1) max_distance = best_distance - 1;
        Py_ssize_t distance = PyLong_AsSsize_t(call(distance_of, keyword, candidate, from_ssize(max_distance)).get());
        if (PyErr_Occurred()) throw_error();
        if (distance > max_distance) continue;
        if (!suggestion || distance < best_distance) {
            suggestion = ref::borrow(candidate);
            best_distance = distance;
        }
    }
    return suggestion;
}

// The interpreter's "Did you mean" hint, taken from the module that the
// interpreter's own traceback code uses; no hint if it is unavailable.
ref keyword_suggestion(function_object* f, PyObject* keyword) {
    ref found;
    ref failure = catch_exception([&] {
        ref candidates = ref::steal(PySequence_List(f->param_names));
        ref module = ref::steal_or_null(PyImport_ImportModule("_suggestions"));
        if (!module) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
            PyErr_Clear();
            found = suggestion_without_accelerator(candidates, keyword);
            return;
        }
        static constinit name generate{"_generate_suggestions"};
        found = call_method(module, generate, candidates, keyword);
    });
    if (failure || !found || found.is_none()) return {};
    return found;
}

[[noreturn]] void unexpected_keyword(function_object* f, PyObject* keyword) {
    ref suggestion = keyword_suggestion(f, keyword);
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, keyword, suggestion.get());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
    }
    throw_error();
}

Py_ssize_t find_param(function_object* f, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    for (Py_ssize_t i = 0; i < count; i++) {  // keywords are usually interned
        if (PyTuple_GET_ITEM(f->param_names, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->param_names, i), keyword, Py_EQ);
        if (eq < 0) throw_error();
        if (eq) return i;
    }
    return -1;
}

void check_types(function_object* f, PyObject* const* bound) {
    std::size_t i = 0;
    for (const param& p : f->spec->params) {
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

constexpr std::size_t max_params = 8;

PyObject* function_vectorcall(PyObject* callable, PyObject* const* stack, size_t nargsf, PyObject* kwnames) noexcept {
    function_object* f = as_function(callable);
    return boundary([&]() -> ref {
        const Py_ssize_t count = static_cast<Py_ssize_t>(f->spec->params.size());
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        const bool var_keyword = f->spec->var_keyword != nullptr;
        if (nkw == 0 && nargs == count && !var_keyword) {
            check_types(f, stack);
            return f->spec->body(args(stack, nullptr));
        }
        PyObject* bound[max_params] = {};
        for (Py_ssize_t i = 0; i < nargs && i < count; i++) bound[i] = stack[i];
        ref extra = var_keyword ? new_dict() : ref();
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = stack[nargs + k];
            Py_ssize_t j = find_param(f, keyword);
            if (j < 0) {
                if (!var_keyword) unexpected_keyword(f, keyword);
                dict_set(extra, keyword, value);
                continue;
            }
            if (bound[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                throw_error();
            }
            bound[j] = value;
        }
        if (nargs > count) too_many_positional(f, nargs);
        if (nargs < count) {
            for (Py_ssize_t i = nargs; i < f->first_default; i++) {
                if (bound[i] == nullptr) missing_arguments(f, bound, nargs);
            }
            for (Py_ssize_t i = f->first_default; i < count; i++) {
                if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
            }
        }
        check_types(f, bound);
        return f->spec->body(args(bound, extra.get()));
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
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->signature);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    function_object* f = as_function(self);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->globals);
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
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->param_names);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

ref default_object(default_value d) {
    switch (d) {
        case default_value::none: return none();
        case default_value::empty_str: return ref::steal(PyUnicode_FromStringAndSize("", 0));
        case default_value::true_: return boolean(true);
        case default_value::false_: return boolean(false);
        case default_value::required: break;
    }
    return {};
}

ref build_signature(function_object* f) {
    ref inspect = ref::steal(PyImport_ImportModule("inspect"));
    static constinit name parameter_name{"Parameter"}, signature_name{"Signature"}, empty_name{"empty"},
        positional_or_keyword{"POSITIONAL_OR_KEYWORD"}, var_keyword{"VAR_KEYWORD"}, default_kw{"default"},
        annotation_kw{"annotation"}, return_kw{"return_annotation"};
    ref parameter_cls = getattr(inspect, parameter_name);
    ref empty = getattr(parameter_cls, empty_name);
    ref kind = getattr(parameter_cls, positional_or_keyword);
    ref names = kwnames({&default_kw, &annotation_kw});
    ref params = new_list();
    std::size_t i = 0;
    for (const param& p : f->spec->params) {
        ref dflt = p.dflt == default_value::required ? empty.copy() : default_object(p.dflt);
        ref annotation = p.annotation ? str(p.annotation) : empty.copy();
        list_append(params, call_kw(parameter_cls, names, PyTuple_GET_ITEM(f->param_names, i), kind, dflt, annotation));
        i++;
    }
    if (f->spec->var_keyword) {
        ref vk = getattr(parameter_cls, var_keyword);
        list_append(params, call(parameter_cls, str(f->spec->var_keyword), vk));
    }
    ref returns = f->spec->returns ? str(f->spec->returns) : empty.copy();
    ref signature_cls = getattr(inspect, signature_name);
    ref ret_names = kwnames({&return_kw});
    return call_kw(signature_cls, ret_names, params, returns);
}

PyObject* get_signature(PyObject* self, void*) {
    function_object* f = as_function(self);
    return boundary([&]() -> ref {
        if (f->signature == nullptr) f->signature = build_signature(f).release();
        return ref::borrow(f->signature);
    });
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function_object, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function_object, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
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

PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;  // one interpreter per process
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
        if (type == nullptr) throw_error();
    }
    return type;
}

std::string default_repr(default_value d) {
    switch (d) {
        case default_value::none: return "None";
        case default_value::empty_str: return "''";
        case default_value::true_: return "True";
        case default_value::false_: return "False";
        case default_value::required: break;
    }
    return {};
}

// "Qualname(self, category: str = '', ...) -> Return", then the text.
std::string make_doc(const function_spec& spec) {
    std::string line = spec.qualname;
    line += '(';
    bool first = true;
    for (const param& p : spec.params) {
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
    if (spec.var_keyword) {
        if (!first) line += ", ";
        line += "**";
        line += spec.var_keyword;
    }
    line += ')';
    if (spec.returns) {
        line += " -> ";
        line += spec.returns;
    }
    if (spec.doc && *spec.doc) {
        line += "\n\n";
        line += spec.doc;
    }
    return line;
}

}  // namespace

ref make_function(const function_spec& spec, handle globals) {
    if (spec.params.size() > max_params) raise(PyExc_SystemError, "too many parameters in a native function");
    PyTypeObject* type = function_type();
    ref obj = ref::steal(PyType_GenericAlloc(type, 0));
    function_object* f = as_function(obj.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_FromString(spec.qualname);
    f->globals = Py_NewRef(globals.get());
    // Python's rule: a function's __module__ is its namespace's __name__.
    if (int found = PyDict_GetItemStringRef(globals.get(), "__name__", &f->module); found <= 0) {
        if (found == 0) raise(PyExc_SystemError, "module namespace without __name__");
        throw_error();
    }
    std::string doc = make_doc(spec);
    f->doc = PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
    f->annotations = PyDict_New();
    f->param_names = PyTuple_New(static_cast<Py_ssize_t>(spec.params.size()));
    if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations || !f->param_names) throw_error();

    Py_ssize_t count = static_cast<Py_ssize_t>(spec.params.size());
    f->first_default = count;
    ref defaults = new_list();
    Py_ssize_t i = 0;
    for (const param& p : spec.params) {
        PyObject* pname = PyUnicode_InternFromString(p.name);
        if (!pname) throw_error();
        PyTuple_SET_ITEM(f->param_names, i, pname);
        if (p.annotation) dict_set(f->annotations, pname, str(p.annotation));
        if (p.dflt != default_value::required) {
            if (f->first_default == count) f->first_default = i;
            list_append(defaults, default_object(p.dflt));
        } else if (f->first_default != count) {
            raise(PyExc_SystemError, "parameter without default follows one with a default");
        }
        i++;
    }
    if (spec.returns) dict_set(f->annotations, ref::steal(PyUnicode_InternFromString("return")), str(spec.returns));
    f->defaults = PyList_GET_SIZE(defaults.get()) ? PyList_AsTuple(defaults.get()) : Py_NewRef(Py_None);
    if (!f->defaults) throw_error();
    return obj;  // PyType_GenericAlloc already tracks it for the collector
}

}  // namespace py
