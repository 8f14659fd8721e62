/*
 * Links each name into a list when it is first interned, so that forget_names() can reset them
 * all, and looks up mapping keys with a default.
 */
#include "native/py/object.hpp"

namespace py {
namespace {

// Names interned by the running interpreter, most recent first.
constinit const name* interned_names = nullptr;

}  // namespace

void name::intern() const {
    PyObject* interned = PyUnicode_InternFromString(text_);
    if (interned == nullptr) throw_error();
    obj_ = interned;
    next_ = interned_names;
    interned_names = this;
}

void forget_names() noexcept {
    while (const name* n = interned_names) {
        // The head moves on before next_ is cleared; the other order would lose the rest of the
        // list.
        interned_names = n->next_;
        n->obj_ = nullptr;
        n->next_ = nullptr;
    }
}

namespace {
constinit name n_get{"get"};
}  // namespace

ref get(handle mapping, handle key, handle fallback) {
    if (!PyDict_CheckExact(mapping.get())) return call_method(mapping, n_get, key, fallback);
    ref value = dict_get(mapping, key);
    // A key stored with the value None yields None, not the fallback.
    return value ? std::move(value) : ref::borrow(fallback);
}

ref get(handle mapping, handle key) {
    if (!PyDict_CheckExact(mapping.get())) return call_method(mapping, n_get, key);
    ref value = dict_get(mapping, key);
    return value ? std::move(value) : none();
}

}  // namespace py
