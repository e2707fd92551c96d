// Shapes as text, "circle 2" or "square 3": what geometry.io.dumps writes and
// geometry.shapes.parse reads.
#pragma once

#include <nanobind/nanobind.h>

#include <sstream>
#include <string>

#include "shapes.h"

namespace geometry {

inline std::string text_of(const char* kind, double size) {
    std::ostringstream text;
    text << kind << ' ' << size;
    return text.str();
}

// The shape that the text describes, as a Python object of its bound class.
inline nanobind::object parse(const std::string& text) {
    std::istringstream input(text);
    std::string kind;
    double size = 0.0;
    if (!(input >> kind >> size)) throw nanobind::value_error("expected a shape and its size, as in 'circle 2'");
    if (kind == "circle") return nanobind::cast(Circle{size});
    if (kind == "square") return nanobind::cast(Square{size});
    throw nanobind::value_error(("unknown shape: " + kind).c_str());
}

}  // namespace geometry
