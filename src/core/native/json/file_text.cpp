#include "native/json/file_text.hpp"

#include "native/json/writer.hpp"
#include "native/py/originals.hpp"

namespace json {
namespace {

using py::handle;
using py::ref;

constinit py::name n_dumps{"dumps"}, n_ensure_ascii{"ensure_ascii"}, n_indent{"indent"}, n_class{"__class__"},
    n_name{"__name__"};

// Held while the interpreter lives.
PyObject* json_module = nullptr;
PyObject* library_dumps = nullptr;
// Everything json.dumps(value, ensure_ascii=False, indent=2) reads on its
// way to the C encoder (its keyword defaults, JSONEncoder and its methods and
// separators, json.encoder's encode_basestring and c_make_encoder, the
// builtins those use), as found at the module's execution.
py::found_reads dumps_reads;

// A dumps replaced before this module was imported is not the function
// whose text the native writer reproduces.
bool is_library_function(py::handle module, py::handle dumps) {
    if (!PyModule_Check(module.get()) || !PyFunction_Check(dumps.get())) return false;
    if (PyFunction_GET_GLOBALS(dumps.get()) != PyModule_GetDict(module.get())) return false;
    auto* function = reinterpret_cast<PyFunctionObject*>(dumps.get());
    return PyUnicode_CompareWithASCIIString(function->func_qualname, "dumps") == 0;
}

ref library_text(handle dumps, handle value) {
    ref keywords = py::kwnames({&n_ensure_ascii, &n_indent});
    return py::call_kw(dumps, keywords, value, py::boolean(false), py::from_ssize(2));
}

// Whether the native writer gives what dumps, as found, gives: a sample of
// every kind of plain value, so that a json changed before this module was
// imported (other separators, sorted keys, another encoder) is never stood in for.
bool writes_as_library(handle dumps) {
    ref sample = py::new_dict();
    ref members = py::new_list();
    for (const ref& item : {py::from_ssize(-12), py::from_double(2.5), py::from_double(-0.0), py::from_double(1e300),
                     py::boolean(true), py::boolean(false), py::none(), py::str("\xc3\xa9\n\"\\\x01\xe2\x80\xa8/"),
                     py::new_dict(), py::new_list()}) {
        py::list_append(members, item);
    }
    py::dict_set(sample, py::str("b"), members);
    py::dict_set(sample, py::str("a"), py::new_dict());
    ref nested = py::new_dict();
    py::dict_set(nested, py::str("\xc3\xa9"), py::new_list());
    py::dict_set(sample, py::str("c"), nested);
    std::optional<std::string> native = plain_dumps(sample);
    ref text = library_text(dumps, sample);
    if (!native || !PyUnicode_CheckExact(text.get())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) py::throw_error();
    return std::string_view(utf8, static_cast<std::size_t>(size)) == *native;
}

void setup() {
    ref module = py::import_module("json");
    ref dumps = py::getattr(module, n_dumps);
    if (is_library_function(module, dumps)) {
        dumps_reads.follow(dumps);
        if (writes_as_library(dumps)) library_dumps = py::keep(std::move(dumps)).get();
    }
    json_module = py::keep(std::move(module)).get();
}

void forget() {
    json_module = nullptr;
    library_dumps = nullptr;
    dumps_reads.forget();
}

// Path.write_text's own checks of its data, then the encoding its text-mode
// file applies (strict UTF-8, the error counting positions in the whole text).
std::string encoded_for_write(py::handle text, std::string_view file_line_break) {
    if (!py::check(PyObject_IsInstance(text.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
        ref type_name = py::getattr(py::getattr(text, n_class), n_name);
        py::raise(PyExc_TypeError, py::format("data must be str, not %S", type_name.get()));
    }
    if (!PyUnicode_Check(text.get())) {  // a __class__ that claims str
        py::raise(PyExc_TypeError, py::format("write() argument must be str, not %.100s", Py_TYPE(text.get())->tp_name));
    }
    ref bytes = ref::steal_or_null(PyUnicode_AsUTF8String(text.get()));
    if (!bytes && file_line_break != "\n" && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        // The file's text mode encodes after turning each line break into
        // the platform's: that text's positions are the ones to report.
        PyErr_Clear();
        ref lf = py::str("\n");
        ref separator = py::str(file_line_break.data(), static_cast<Py_ssize_t>(file_line_break.size()));
        ref as_in_file = ref::steal(PyUnicode_Replace(text.get(), lf.get(), separator.get(), -1));
        bytes = ref::steal(PyUnicode_AsUTF8String(as_in_file.get()));
    }
    if (!bytes) py::throw_error();
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

const py::layer layer{setup, forget};

std::string dumps_for_file(py::handle json_namespace, py::handle value, std::string_view file_line_break) {
    ref dumps = py::getattr(json_namespace, n_dumps);
    if (json_namespace.is(json_module) && dumps.is(library_dumps) && dumps_reads.holds()) {
        if (std::optional<std::string> text = plain_dumps(value, file_line_break)) return std::move(*text);
    }
    ref text = library_text(dumps, value);
    return encoded_for_write(text, file_line_break);
}

}  // namespace json
