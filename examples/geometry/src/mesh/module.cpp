// geometry.mesh: a child of the package that Python loads from its own file when it is
// imported. Marked as a shared object, so that applying geometry leaves it alone.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_mesh(nanobind::module_& module) {
    module.def(
        "grid_triangles", [](int rows, int columns) { return 2 * rows * columns; }, nanobind::arg("rows"),
        nanobind::arg("columns"), "Triangles in a grid of rows x columns squares, each cut in two.");
}

[[maybe_unused]] const mg::ModuleNode* const registered =
    mg::ModuleNode::create("geometry.mesh", bind_mesh, false, true);

}  // namespace

NB_MODULE(mesh, module) {
    mg::apply_init(mg::ModuleNode::from("geometry.mesh"), module);
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
