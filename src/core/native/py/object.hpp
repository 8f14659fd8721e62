// Object layer: owning references, the "a Python error is set" exception and
// small helpers for attribute access and calls. Every module file builds on
// these so that no body does reference-count bookkeeping by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The modules keep per-interpreter state and rely on the interpreter lock
// for it; a free-threaded interpreter has neither guarantee.
#ifdef Py_GIL_DISABLED
#error "free-threaded CPython builds (3.14t, 3.15t) are not supported: build with an interpreter that has the GIL"
#endif
#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x03100000
#error "the modules are built for CPython 3.13, 3.14 and 3.15"
#endif

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace py {

// Thrown wherever the C API reported failure; the Python exception stays set
// and the function boundary turns it back into a NULL return.
struct error_already_set {};

[[noreturn]] inline void throw_error() { throw error_already_set{}; }

// Borrowed view of an object; never owns, never releases.
class handle {
public:
    constexpr handle() = default;
    constexpr handle(PyObject* o) : ptr_(o) {}  // NOLINT: implicit on purpose
    PyObject* get() const { return ptr_; }
    PyObject* ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    bool is(handle other) const { return ptr_ == other.ptr_; }
    bool is_none() const { return ptr_ == Py_None; }

protected:
    PyObject* ptr_ = nullptr;
};

// Owning, move-only reference: releases on every path.
class ref : public handle {
public:
    ref() = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : handle(other.ptr_) { other.ptr_ = nullptr; }
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference; a NULL means the call failed.
    static ref steal(PyObject* o) {
        if (o == nullptr) throw_error();
        return ref(o);
    }
    // Takes over a new reference that may legitimately be NULL.
    static ref steal_or_null(PyObject* o) { return ref(o); }
    // Adds a reference to a borrowed object.
    static ref borrow(handle o) {
        Py_XINCREF(o.get());
        return ref(o.get());
    }
    // Gives up ownership, for returning to the interpreter.
    PyObject* release() {
        PyObject* o = ptr_;
        ptr_ = nullptr;
        return o;
    }
    ref copy() const { return borrow(*this); }

private:
    explicit ref(PyObject* o) : handle(o) {}
};

// Checks a C API integer status (negative means failure).
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}
inline Py_ssize_t check_size(Py_ssize_t n) {
    if (n < 0 && PyErr_Occurred()) throw_error();
    return n;
}

inline ref none() { return ref::borrow(Py_None); }
inline ref boolean(bool v) { return ref::borrow(v ? Py_True : Py_False); }
inline ref str(const char* utf8) { return ref::steal(PyUnicode_FromString(utf8)); }
inline ref str(const char* utf8, Py_ssize_t n) { return ref::steal(PyUnicode_FromStringAndSize(utf8, n)); }
inline ref to_str(handle o) { return ref::steal(PyObject_Str(o.get())); }
inline ref new_dict() { return ref::steal(PyDict_New()); }
inline ref new_list(Py_ssize_t n = 0) { return ref::steal(PyList_New(n)); }
inline ref from_double(double v) { return ref::steal(PyFloat_FromDouble(v)); }
inline ref from_ssize(Py_ssize_t v) { return ref::steal(PyLong_FromSsize_t(v)); }

// An interned attribute or key name, created on first use and kept while the
// running interpreter holds the module (holding.hpp). Interning runs no
// Python code and never releases the GIL, so the first use needs no lock;
// each name links itself into a list on that first use so that
// forget_names() can drop every one of them when the holding ends, ready to
// be interned again by the next holder. Only the holder interns.
class name {
public:
    constexpr explicit name(const char* text) : text_(text) {}
    PyObject* get() const {
        if (obj_ == nullptr) intern();
        return obj_;
    }
    operator handle() const { return get(); }  // NOLINT
    const char* text() const { return text_; }

private:
    void intern() const;
    friend void forget_names() noexcept;

    const char* text_;
    mutable PyObject* obj_ = nullptr;
    mutable const name* next_ = nullptr;
};

// Forgets every interned name of this module's copy of the layer, without
// calling Python (the interpreter that owned them may be going).
void forget_names() noexcept;

inline bool truthy(handle o) { return check(PyObject_IsTrue(o.get())) != 0; }

inline ref getattr(handle o, handle attr) { return ref::steal(PyObject_GetAttr(o.get(), attr.get())); }
inline void setattr(handle o, handle attr, handle value) { check(PyObject_SetAttr(o.get(), attr.get(), value.get())); }

// Dict access without the KeyError dance: an empty ref means "absent".
inline ref dict_get(handle d, handle key) {
    PyObject* out = nullptr;
    check(PyDict_GetItemRef(d.get(), key.get(), &out));
    return ref::steal_or_null(out);
}
inline void dict_set(handle d, handle key, handle value) { check(PyDict_SetItem(d.get(), key.get(), value.get())); }
inline bool dict_contains(handle d, handle key) { return check(PyDict_Contains(d.get(), key.get())) != 0; }
inline void list_append(handle l, handle item) { check(PyList_Append(l.get(), item.get())); }

// `mapping.get(key, fallback)` and `mapping.get(key)`. An exact dict is
// looked up directly: its get does that same look-up and nothing else.
ref get(handle mapping, handle key, handle fallback);
ref get(handle mapping, handle key);

// Calls through vectorcall; arguments are borrowed handles.
template <class... A>
ref call(handle callable, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{nullptr, handle(args).get()...};
    return ref::steal(PyObject_Vectorcall(callable.get(), stack.data() + 1,
                                          sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable(*positional, **{kwnames[i]: keyword values})`; the last
// len(kwnames) arguments are the keyword values.
template <class... A>
ref call_kw(handle callable, handle kwnames, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{nullptr, handle(args).get()...};
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames.get());
    return ref::steal(PyObject_Vectorcall(callable.get(), stack.data() + 1,
                                          (sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
}

// Calls `self.method(*args)` with a method lookup that skips the bound
// method object where the interpreter allows it.
template <class... A>
ref call_method(handle self, handle method, const A&... args) {
    // Slot 0 is spare, which PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use.
    std::array<PyObject*, sizeof...(A) + 2> stack{nullptr, self.get(), handle(args).get()...};
    return ref::steal(PyObject_VectorcallMethod(method.get(), stack.data() + 1,
                                                (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... A>
ref call_method_kw(handle self, handle method, handle kwnames, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 2> stack{nullptr, self.get(), handle(args).get()...};
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames.get());
    return ref::steal(PyObject_VectorcallMethod(method.get(), stack.data() + 1,
                                                (sizeof...(A) + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.get()));
}

// PyUnicode_FromFormat with the error check; %S inserts str() of an object.
template <class... A>
ref format(const char* fmt, A... args) {
    return ref::steal(PyUnicode_FromFormat(fmt, args...));
}

// A tuple of interned names, for keyword calls.
ref kwnames(std::initializer_list<const name*> names);

// Raises `exc_type(message)` and throws.
[[noreturn]] void raise(PyObject* exc_type, const char* message);
// Raises `exc_type(message)` where message is a str object, and throws.
[[noreturn]] void raise(PyObject* exc_type, handle message);

// Python operators and built-ins with the interpreter's own semantics.
inline ref getitem(handle o, handle key) { return ref::steal(PyObject_GetItem(o.get(), key.get())); }
inline void setitem(handle o, handle key, handle value) { check(PyObject_SetItem(o.get(), key.get(), value.get())); }
inline bool contains(handle container, handle item) {  // `item in container`
    return check(PySequence_Contains(container.get(), item.get())) != 0;
}
inline ref add(handle a, handle b) { return ref::steal(PyNumber_Add(a.get(), b.get())); }              // `a + b`
inline ref truediv(handle a, handle b) { return ref::steal(PyNumber_TrueDivide(a.get(), b.get())); }  // `a / b`
inline ref to_dict(handle value) {  // `dict(value)`
    return ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.get()));
}
inline ref to_list(handle iterable) { return ref::steal(PySequence_List(iterable.get())); }  // `list(iterable)`
inline void sort(handle list) { check(PyList_Sort(list.get())); }                           // `list.sort()`

// `for item in iterable: fn(item)`
template <class F>
void for_each(handle iterable, F&& fn) {
    ref iterator = ref::steal(PyObject_GetIter(iterable.get()));
    while (ref item = ref::steal_or_null(PyIter_Next(iterator.get()))) fn(handle(item));
    if (PyErr_Occurred()) throw_error();
}

}  // namespace py
