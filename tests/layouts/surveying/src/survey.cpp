// surveying._survey: registers geometry.units, a module of another package's tree, while
// it loads. It applies nothing itself: the geometry package's extension modules apply the
// geometry node, and with it this registration, when geometry is imported afterwards.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_units(nanobind::module_& module) {
    module.def("feet_to_metres", [](double feet) { return feet * 0.3048; }, nanobind::arg("feet"));
}

[[maybe_unused]] const mg::ModuleNode* const registered =
    mg::ModuleNode::create("geometry.units", bind_units, false, false);

}  // namespace

NB_MODULE(_survey, module) {
    // The node as this module sees it; one tree means the same address in every module.
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
