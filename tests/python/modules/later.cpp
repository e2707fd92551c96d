// `modgraft_later`: an extension module compiled as if against a later release of
// modgraft than the library it loads with, whose init must refuse to apply anything.
#include <quillforge/modgraft/version.h>
#undef MODGRAFT_RELEASE
#define MODGRAFT_RELEASE "99.0.0"
#include <quillforge/modgraft/module.h>

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void add_later_bindings(nb::module_& module) {
    module.def("later", [] { return true; });
}

const auto* const later_node = mg::ModuleNode::extend("modgraft_later", add_later_bindings);

}  // namespace

NB_MODULE(modgraft_later, m) { mg::apply_init(mg::ModuleNode::from("modgraft_later"), m); }
