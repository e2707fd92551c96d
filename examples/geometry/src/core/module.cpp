// geometry._core. Loading it registered geometry and geometry.shapes (see the other
// files of this module); initialising it brings the geometry package up to date.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

NB_MODULE(_core, module) {
    module.doc() = "Core bindings of geometry: the package's functions and geometry.shapes.";
    nanobind::module_ package = nanobind::module_::import_("geometry");
    mg::apply_init(mg::ModuleNode::from("geometry"), package);
    // The node this module applied; every extension module of the process shares it.
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
