// charting._charts: built by meson against modgraft.pc, it registers geometry.charts, a
// module of another package's tree, while it loads. It applies nothing itself: the geometry
// package's extension modules apply the geometry node, and with it this registration, when
// geometry is imported afterwards.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_charts(nanobind::module_& module) {
    module.def(
        "bar_area", [](double width, double height) { return width * height; }, nanobind::arg("width"),
        nanobind::arg("height"));
}

[[maybe_unused]] const mg::ModuleNode* const registered =
    mg::ModuleNode::create("geometry.charts", bind_charts, false, false);

}  // namespace

NB_MODULE(_charts, module) {
    // The node as this module sees it; one tree means the same address in every module.
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
