// geometry.shapes.Square, added to the module that circle.cpp creates.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/string.h>

#include <string>

#include "shapes.h"

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

namespace {

// Binds Square and queues the binding for geometry.shapes during static initialisation, to run
// once the tree is applied.
void bind_square(nb::module_& module) {
    nb::class_<geometry::Square>(module, "Square", "A square of the given side.")
        .def(nb::init<double>(), nb::arg("side"))
        .def_rw("side", &geometry::Square::side)
        .def("area", &geometry::Square::area)
        .def("__repr__", [](const geometry::Square& square) { return "Square(" + std::to_string(square.side) + ")"; });
}

// extend creates a missing node and leaves its flags alone, so this works before or after
// circle.cpp's create.
[[maybe_unused]] const mg::ModuleNode* const registered = mg::ModuleNode::extend("geometry.shapes", bind_square);

}  // namespace
