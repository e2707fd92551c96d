// surveying._survey: registers geometry.units with its child imperial, modules of another package's tree, and a
// callback for geometry.mesh, a shared-object child of it, while it loads. It applies nothing itself: the geometry
// package's extension modules apply the geometry node, and with it this registration, when geometry is imported
// afterwards.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_units(nanobind::module_& module) {
    module.def("feet_to_metres", [](double feet) { return feet * 0.3048; }, nanobind::arg("feet"));
}

[[maybe_unused]] const mg::ModuleNode* const registered =
    mg::ModuleNode::create("geometry.units", bind_units, false, false);

// A child of a created module, which makes geometry.units a created package.
void bind_imperial(nanobind::module_& module) { module.attr("FOOT") = 0.3048; }

[[maybe_unused]] const mg::ModuleNode* const registered_imperial =
    mg::ModuleNode::create("geometry.units.imperial", bind_imperial, false, false);

// Adds to geometry.mesh, a child that Python loads from its own file: this callback runs
// only once geometry.mesh is imported, whose init applies the node.
void bind_plots(nanobind::module_& module) {
    module.def(
        "plot_area", [](double width, double depth) { return width * depth; }, nanobind::arg("width"),
        nanobind::arg("depth"));
}

[[maybe_unused]] const mg::ModuleNode* const registered_plots =
    mg::ModuleNode::create("geometry.mesh", bind_plots, false, true);

}  // namespace

NB_MODULE(_survey, module) {
    // The node as this module sees it; one tree means the same address in every module.
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
