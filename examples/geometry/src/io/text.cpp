// Shapes as text, "circle 2" or "square 3": geometry.io.dumps and geometry.shapes.parse.
// The shape classes are _core's; nanobind finds their bindings when a function is called.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/string.h>

#include <string>

#include "shape_text.h"
#include "shapes.h"

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

namespace {

std::string dumps_circle(const geometry::Circle& circle) { return geometry::text_of("circle", circle.radius); }
std::string dumps_square(const geometry::Square& square) { return geometry::text_of("square", square.side); }

void bind_io(nb::module_& module) {
    module.def("dumps", &dumps_circle, nb::arg("shape"), "The shape as text.");
    module.def("dumps", &dumps_square, nb::arg("shape"));
}

void bind_parse(nb::module_& module) {
    module.def("parse", &geometry::parse, nb::arg("text"), "The shape that the text describes.");
}

[[maybe_unused]] const mg::ModuleNode* const registered_io =
    mg::ModuleNode::create("geometry.io", bind_io, false, false);
[[maybe_unused]] const mg::ModuleNode* const registered_parse = mg::ModuleNode::extend("geometry.shapes", bind_parse);

}  // namespace
