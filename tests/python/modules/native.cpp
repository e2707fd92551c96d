// `graftpkg.native`: a child marked as a shared object, loaded from its own file in the
// package directory and applying its own node while it initialises.
#include <quillforge/modgraft/module.h>

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void add_native_bindings(nb::module_& module) {
    module.def("triple", [](int x) { return 3 * x; });
}

const auto* const native_node = mg::ModuleNode::extend("graftpkg.native", add_native_bindings);

}  // namespace

NB_MODULE(native, m) { mg::apply_init(mg::ModuleNode::from("graftpkg.native"), m); }
