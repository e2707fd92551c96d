// geometry._io. Loading it registered geometry.io and extended geometry.shapes (text.cpp);
// initialising it applies the geometry node again, which now does only that new work.
#include <quillforge/modgraft/module.h>

#include <cstdint>

namespace mg = quillforge::modgraft::module;

NB_MODULE(_io, module) {
    module.doc() = "Text input and output of geometry: geometry.io and geometry.shapes.parse.";
    nanobind::module_ package = nanobind::module_::import_("geometry");
    mg::apply_init(mg::ModuleNode::from("geometry"), package);
    // The node this module applied; every extension module of the process shares it.
    module.attr("_geometry_node") = reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from("geometry"));
}
