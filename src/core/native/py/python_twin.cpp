#include "native/py/python_twin.hpp"

#include <string>

namespace py {
namespace {

constinit name n_file{"__file__"}, n_module_name{"__name__"}, n_builtins{"__builtins__"};

// A module's __file__, else its name: where the function is defined.
ref defining_file(handle globals) {
    ref file = dict_get(globals, n_file);
    if (file && PyUnicode_Check(file.get())) return file;
    ref module = dict_get(globals, n_module_name);
    if (module && PyUnicode_Check(module.get())) return module;
    return str("<unknown>");
}

// Python's literal for `text`, as repr() writes it.
std::string literal(const char* text) {
    ref quoted = ref::steal(PyObject_Repr(str(text).get()));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(quoted.get(), &size);
    if (utf8 == nullptr) throw_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

const char* default_literal(default_value d) {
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
    return nullptr;
}

// "self, category: 'str' = '', **kwargs", as the declaration would be written.
std::string parameter_list(const declaration& declared) {
    std::string text;
    for (const param& p : declared.params) {
        if (!text.empty()) text += ", ";
        text += p.name;
        if (p.annotation) text += ": " + literal(p.annotation);
        if (const char* dflt = default_literal(p.dflt)) {
            text += p.annotation ? " = " : "=";
            text += dflt;
        }
    }
    if (declared.var_keyword) {
        if (!text.empty()) text += ", ";
        text += "**";
        text += declared.var_keyword;
    }
    return text;
}

// "return (self, category, kwargs)": what the binder gives back.
std::string returned_arguments(const declaration& declared) {
    std::string text = "return (";
    for (const param& p : declared.params) {
        text += p.name;
        text += ", ";
    }
    if (declared.var_keyword) text += declared.var_keyword;
    return text + ")";
}

std::string twin_source(const declaration& declared, const std::string& doc, const std::string& body) {
    std::string indent = declared.owner ? "    " : "";
    std::string source;
    if (declared.owner) source += std::string("class ") + declared.owner + ":\n";
    source += indent + "def " + declared.name + "(" + parameter_list(declared) + ")";
    if (declared.returns) source += " -> " + literal(declared.returns);
    source += ":\n";
    source += indent + "    " + literal(doc.c_str()) + "\n";
    source += indent + "    " + body + "\n";
    return source;
}

}  // namespace

namespace {

ref compile_source(const declaration& declared, const std::string& source, handle globals) {
    ref code = ref::steal(Py_CompileStringObject(source.c_str(), defining_file(globals).get(), Py_file_input,
                                                 nullptr, -1));
    // Run with the module's namespace as globals and a scratch one as
    // locals: what the definitions bind lands in the scratch namespace.
    // Evaluation enters __builtins__ into a namespace that lacks it, as an
    // extension module's does; the module's namespace stays as it was.
    ref bound = new_dict();
    const bool had_builtins = dict_contains(globals, n_builtins);
    ref result = ref::steal_or_null(PyEval_EvalCode(code.get(), globals.get(), bound.get()));
    if (!had_builtins && PyDict_Contains(globals.get(), n_builtins.get()) == 1) {
        ref failure = ref::steal_or_null(PyErr_GetRaisedException());
        check(PyDict_DelItem(globals.get(), n_builtins.get()));
        PyErr_SetRaisedException(failure.release());
    }
    if (!result) throw_error();
    ref defined = getitem(bound, str(declared.owner ? declared.owner : declared.name));
    if (declared.owner) {
        // A replaced __build_class__ may have made anything of the class statement.
        if (!PyType_Check(defined.get())) raise(PyExc_SystemError, "the Python twin's class statement made no class");
        ref class_dict = ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(defined.get())));
        defined = getitem(class_dict, str(declared.name));
    }
    if (!PyFunction_Check(defined.get())) raise(PyExc_SystemError, "the Python twin's definition made no function");
    return defined;
}

}  // namespace

ref compile_twin(const declaration& declared, const std::string& doc, handle globals) {
    return compile_source(declared, twin_source(declared, doc, "raise AssertionError"), globals);
}

ref compile_binder(const declaration& declared, handle globals) {
    return compile_source(declared, twin_source(declared, "", returned_arguments(declared)), globals);
}

}  // namespace py
