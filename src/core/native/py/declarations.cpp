/*
 * Links each declaration into one list as its constructor runs, then looks functions up in that
 * list and cross-checks it during the module's import. Lookups and checks walk the list through
 * the same visitor, and a mismatch leaves as an ImportError. The duplicate and order checks
 * compare declarations with names alone, while the last check reads what was really bound in the
 * globals and the class dicts.
 */
#include "native/py/declarations.hpp"

#include <cstring>
#include <string>

namespace py {
namespace {

// Filled by the declarations' constructors while the library is loaded, in
// whatever order the loader runs them; constant-initialised, so it is empty
// before the first of them.
constinit const declare* first_declared = nullptr;

// Two nulls are equal and a null never equals a string, so a null owner matches only module-level
// functions. The null test must come first because strcmp may not be given a null pointer.
bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool is_named(const declaration& declared, const char* owner, const char* function_name) {
    return same_text(declared.owner, owner) && same_text(declared.name, function_name);
}

// The ImportError that fails the module's import: "<qualified name> <fault>".
[[noreturn]] void fail_import(const char* owner, const char* function_name, const std::string& fault) {
    raise(PyExc_ImportError, (qualified_name(owner, function_name) + ' ' + fault).c_str());
}

std::string order_of(const char* class_name) { return std::string("the method order of ") + class_name; }

// Whether `owner` holds, under `function_name`, the function made from `declared`.
bool holds_made(handle owner, const char* function_name, const declaration& declared) {
    ref found = dict_get(owner, str(function_name));
    return found && is_made_from(found, declared);
}

}  // namespace

struct registry {
    template <class F>
    static void for_each(F&& visit) {
        // A `return` inside the visitor ends only that visit and the walk goes on; only an
        // exception stops it early.
        for (const declare* d = first_declared; d != nullptr; d = d->next_) visit(d->declared_);
    }
};

// Pushes at the head without allocating: constructing A, B, C leaves the list as C, B, A. The list
// keeps this object's address, so a declaration must outlive every later walk.
declare::declare(const declaration& declared) noexcept : declared_(declared), next_(first_declared) {
    first_declared = this;
}

const declaration& find_declaration(const char* owner, const char* function_name) {
    const declaration* found = nullptr;
    registry::for_each([&](const declaration& declared) {
        // The walk does not stop at a match, so among duplicates the one constructed first wins.
        if (is_named(declared, owner, function_name)) found = &declared;
    });
    if (found != nullptr) return *found;
    if (owner == nullptr) fail_import(owner, function_name, "is bound by the module but not declared");
    fail_import(owner, function_name, "is in " + order_of(owner) + " but not declared");
}

void check_declared_once() {
    registry::for_each([](const declaration& declared) {
        int count = 0;
        // The inner walk also meets the declaration itself, so a count of 1 is the normal case and
        // 2 means a duplicate.
        registry::for_each([&](const declaration& other) { count += is_named(other, declared.owner, declared.name); });
        if (count > 1) fail_import(declared.owner, declared.name, "is declared twice");
    });
}

void check_class_order(const char* class_name, std::span<const char* const> order) {
    for (std::size_t i = 0; i < order.size(); i++) {
        // Called only for its ImportError when the listed name has no declaration; the result is
        // dropped.
        find_declaration(class_name, order[i]);
        // Compares each entry with the earlier ones: for {"a", "b", "a"} the entry at i = 2
        // matches j = 0 and fails.
        for (std::size_t j = 0; j < i; j++) {
            if (same_text(order[i], order[j])) {
                fail_import(class_name, order[i], "is listed twice in " + order_of(class_name));
            }
        }
    }
    // The reverse direction: each declaration owned by this class must appear in the order.
    registry::for_each([&](const declaration& declared) {
        if (!same_text(declared.owner, class_name)) return;
        for (const char* listed : order) {
            if (same_text(listed, declared.name)) return;
        }
        fail_import(declared.owner, declared.name, "is declared but missing from " + order_of(class_name));
    });
}

void check_every_declaration_made(handle globals) {
    registry::for_each([&](const declaration& declared) {
        if (declared.owner == nullptr) {
            if (!holds_made(globals, declared.name, declared)) {
                fail_import(declared.owner, declared.name, "is declared but the module does not bind it");
            }
            return;
        }
        ref owner = dict_get(globals, str(declared.owner));
        // The type check guards the cast, since the global may be bound to something other than a
        // class. PyType_GetDict returns a new reference, hence the steal, and it is the class's
        // own dict, so an inherited method does not count.
        ref owner_dict = owner && PyType_Check(owner.get())
                             ? ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(owner.get())))
                             : ref();
        if (!owner_dict || !holds_made(owner_dict, declared.name, declared)) {
            fail_import(declared.owner, declared.name, "is declared for a class the module does not define");
        }
    });
}

}  // namespace py
