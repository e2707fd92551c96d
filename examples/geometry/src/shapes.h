// The C++ shapes: bound to Python by _core, read and written as text by _io.
#pragma once

#include <numbers>

namespace geometry {

struct Circle {
    double radius = 0.0;
    double area() const { return std::numbers::pi * radius * radius; }
};

struct Square {
    double side = 0.0;
    double area() const { return side * side; }
};

}  // namespace geometry
