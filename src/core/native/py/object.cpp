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
        interned_names = n->next_;
        n->obj_ = nullptr;
        n->next_ = nullptr;
    }
}

}  // namespace py
