// The test package `graftpkg`: an extension module that applies its own node while it
// initialises. Its child `native` is a separate extension module file in the same
// directory, found through the __path__ that the application sets.
#include <quillforge/modgraft/module.h>

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void add_package_bindings(nb::module_& module) { module.attr("kind") = "package"; }
void add_sub_bindings(nb::module_& module) {
    module.attr("value") = 7;
    module.def("double_it", [](int x) { return 2 * x; });
}
void add_deeper_bindings(nb::module_& module) { module.attr("depth") = 3; }

// Each registration stands where binding code of its own translation unit would put it.
const auto* const package_node = mg::ModuleNode::create("graftpkg", add_package_bindings, true, false);
const auto* const native_node = mg::ModuleNode::create("graftpkg.native", nullptr, false, true);
const auto* const sub_node = mg::ModuleNode::create("graftpkg.sub", add_sub_bindings, false, false);
const auto* const deeper_node = mg::ModuleNode::extend("graftpkg.sub.deeper", add_deeper_bindings);

}  // namespace

NB_MODULE(graftpkg, m) { mg::apply_init(mg::ModuleNode::from("graftpkg"), m); }
