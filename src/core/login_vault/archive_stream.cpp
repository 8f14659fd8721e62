#include "login_vault/archive_stream.hpp"

#include "login_vault/archive_rules.hpp"
#include "native/py/errors.hpp"


namespace vault::archive {
namespace {

// tarfile reads an extended header (a PAX record, a GNU long name) whole;
// none that export_profile writes comes near this.
constexpr std::uint64_t header_limit = small_file_limit;
// What tarfile may read ahead while it reads a header: a few of its
// buffers (import_profile gives it 256 KiB ones).
constexpr std::uint64_t read_ahead = 512 * 1024;

struct stream_object {
    PyObject_HEAD
    PyObject* source;
    std::uint64_t limit, count;
    std::uint64_t header_count;
    bool in_header;
    const char* passed;
};

PyTypeObject* stream_type = nullptr;

stream_object* as_stream(py::handle o) { return reinterpret_cast<stream_object*>(o.get()); }

constinit py::name n_read{"read"};

PyObject* stream_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    stream_object* s = as_stream(self);
    if (s->passed) {
        PyErr_SetString(PyExc_ValueError, s->passed);
        return nullptr;
    }
    PyObject* stack[2] = {s->source, nargs > 0 ? args[0] : nullptr};
    PyObject* data = PyObject_VectorcallMethod(n_read.get(), stack, nargs > 0 ? 2 : 1, nullptr);
    if (data == nullptr) return nullptr;
    if (!PyBytes_Check(data)) {
        Py_DECREF(data);
        PyErr_SetString(PyExc_TypeError, "the decompressed stream gave no bytes");
        return nullptr;
    }
    const auto n = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data));
    s->count += n;
    if (s->in_header) s->header_count += n;
    if (s->count > s->limit) {
        s->passed = "decompressed size larger than max_bytes";
    } else if (s->in_header && s->header_count > header_limit + read_ahead) {
        s->passed = "member header larger than 1 MiB";
    }
    if (s->passed) {
        Py_DECREF(data);
        PyErr_SetString(PyExc_ValueError, s->passed);
        return nullptr;
    }
    return data;
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_stream(self)->source);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef stream_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_read)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    .name = "login_vault._archive_stream",
    .basicsize = sizeof(stream_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = stream_slots,
};

void setup() {
    stream_type = reinterpret_cast<PyTypeObject*>(py::keep(py::ref::steal(PyType_FromSpec(&stream_spec))).get());
}

void forget() { stream_type = nullptr; }

}  // namespace

const py::layer stream_layer{setup, forget};

py::ref counted_stream(py::handle source, std::uint64_t limit) {
    py::ref o = py::ref::steal(PyType_GenericAlloc(stream_type, 0));
    stream_object* s = as_stream(o);
    s->source = Py_NewRef(source.get());
    s->limit = limit;
    s->count = s->header_count = 0;
    s->in_header = false;
    s->passed = nullptr;
    return o;
}

void begin_header(py::handle stream) {
    as_stream(stream)->in_header = true;
    as_stream(stream)->header_count = 0;
}

void end_header(py::handle stream) { as_stream(stream)->in_header = false; }

const char* limit_passed(py::handle stream) { return as_stream(stream)->passed; }

void drain(py::handle stream) {
    py::ref size = py::from_ssize(256 * 1024);
    for (;;) {
        PyObject* arg = size.get();
        py::ref data = py::ref::steal(stream_read(stream.get(), &arg, 1));
        if (PyBytes_GET_SIZE(data.get()) == 0) return;
    }
}

}  // namespace vault::archive
