// geometry._core: the package's function, and geometry.shapes and geometry.io made with
// def_submodule, all in this one init.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <string>
#include <tuple>

#include "shape_text.h"
#include "shapes.h"

namespace nb = nanobind;
using geometry::Circle;
using geometry::Square;
using geometry::text_of;

// Fills the geometry package when _core is initialised: the functions and classes are bound onto
// the imported package and its two submodules, while _core itself gets only a docstring. Shapes
// and text meet at call time, when parse returns its result through the classes bound here and
// dumps picks an overload by argument type.
NB_MODULE(_core, module) {
    module.doc() = "Bindings of geometry: the package's function, geometry.shapes and geometry.io.";
    nb::module_ package = nb::module_::import_("geometry");
    package.def(
        "distance", [](double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); },
        nb::arg("ax"), nb::arg("ay"), nb::arg("bx"), nb::arg("by"),
        "Distance between the points (ax, ay) and (bx, by).");

    nb::module_ shapes = package.def_submodule("shapes");
    // The pickled state is a one-element tuple, (2.0,) for radius 2. Unpickling hands __setstate__
    // raw storage, so it constructs with placement new instead of assigning.
    nb::class_<Circle>(shapes, "Circle", "A circle of the given radius.")
        .def(nb::init<double>(), nb::arg("radius"))
        .def_rw("radius", &Circle::radius)
        .def("area", &Circle::area)
        .def("__repr__", [](const Circle& circle) { return "Circle(" + std::to_string(circle.radius) + ")"; })
        .def("__eq__", [](const Circle& a, const Circle& b) { return a.radius == b.radius; })
        .def("__getstate__", [](const Circle& circle) { return std::make_tuple(circle.radius); })
        .def("__setstate__",
             [](Circle& circle, const std::tuple<double>& state) { new (&circle) Circle{std::get<0>(state)}; });
    nb::class_<Square>(shapes, "Square", "A square of the given side.")
        .def(nb::init<double>(), nb::arg("side"))
        .def_rw("side", &Square::side)
        .def("area", &Square::area)
        .def("__repr__", [](const Square& square) { return "Square(" + std::to_string(square.side) + ")"; });
    shapes.def("parse", &geometry::parse, nb::arg("text"), "The shape that the text describes.");

    nb::module_ io = package.def_submodule("io");
    // Overloads are tried in order of definition: a Square fails to convert here and moves on to
    // the next dumps.
    io.def(
        "dumps", [](const Circle& circle) { return text_of("circle", circle.radius); }, nb::arg("shape"),
        "The shape as text.");
    io.def("dumps", [](const Square& square) { return text_of("square", square.side); }, nb::arg("shape"));
}
