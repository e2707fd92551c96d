// geometry.shapes.Circle, picklable.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <tuple>

#include "shapes.h"

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

namespace {

// Binds Circle to Python and registers that binding for geometry.shapes as a side effect of
// loading the extension. The static initialiser at the end only records bind_circle in the module
// tree; the class is made later, when the tree is applied and the callback receives the module.
void bind_circle(nb::module_& module) {
    nb::class_<geometry::Circle>(module, "Circle", "A circle of the given radius.")
        .def(nb::init<double>(), nb::arg("radius"))
        .def_rw("radius", &geometry::Circle::radius)
        .def("area", &geometry::Circle::area)
        .def("__repr__", [](const geometry::Circle& circle) { return "Circle(" + std::to_string(circle.radius) + ")"; })
        .def("__eq__", [](const geometry::Circle& a, const geometry::Circle& b) { return a.radius == b.radius; })
        .def("__getstate__", [](const geometry::Circle& circle) { return std::make_tuple(circle.radius); })
        // nanobind's unpickling protocol: construct in place into uninitialised storage.
        .def("__setstate__", [](geometry::Circle& circle, const std::tuple<double>& state) {
            new (&circle) geometry::Circle{std::get<0>(state)};
        });
}

// The flags are package and shared object; geometry.shapes is neither, so applying geometry builds
// it.
[[maybe_unused]] const mg::ModuleNode* const registered =
    mg::ModuleNode::create("geometry.shapes", bind_circle, false, false);

}  // namespace
