// geometry.mesh, its own extension module, as in the worked example.
#include <nanobind/nanobind.h>

NB_MODULE(mesh, module) {
    module.def(
        "grid_triangles", [](int rows, int columns) { return 2 * rows * columns; }, nanobind::arg("rows"),
        nanobind::arg("columns"), "Triangles in a grid of rows x columns squares, each cut in two.");
}
