// The registry of a module's Python-visible functions. Each function's
// declaration enters it while the module's library is loaded, before any
// Python code runs; the module frame then makes the functions from it by
// owner and name, and checks that every declaration is made exactly once.
// The shared layer is linked into each module on its own, so each module has
// a registry of its own.
#pragma once

#include "native/py/function.hpp"

#include <span>

namespace py {

// Enters one declaration into the registry: one at namespace scope beside
// each function's body,
//     const py::declare get_site_declaration{{.owner = "PortalCatalog", .name = "get_site", ...}};
class declare {
public:
    explicit declare(const declaration& declared) noexcept;
    declare(const declare&) = delete;
    declare& operator=(const declare&) = delete;

private:
    friend struct registry;
    declaration declared_;
    const declare* next_;
};

// The declaration of `owner`.`function_name` (owner nullptr: a module-level
// function); ImportError when there is none.
const declaration& find_declaration(const char* owner, const char* function_name);

// ImportError naming a function declared twice.
void check_declared_once();

// ImportError naming a method of `class_name` that `order` lists but is not
// declared, lists twice, or leaves out though it is declared.
void check_class_order(const char* class_name, std::span<const char* const> order);

// Once the module's names are bound: ImportError naming a declaration that
// did not become a function in place (a module-level function not bound
// under its name, a method of a class the module does not define).
void check_every_declaration_made(handle globals);

}  // namespace py
