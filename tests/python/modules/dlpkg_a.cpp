// `dlpkg._a`: applies the package's node in its init; the node's callback marks the pass
// as begun, pauses (DLPKG_A_PAUSE_MS), then imports the peer extension module `dlpkg._b`;
// the pass then creates the submodule `dlpkg.made`.
#include <quillforge/modgraft/module.h>

#include "dlpkg_fixture.h"

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void package_bindings(nb::module_& module) {
    module.attr("pass_begun") = true;
    dlpkg::pause_for("DLPKG_A_PAUSE_MS");
    module.attr("peer") = nb::module_::import_("dlpkg._b");
    module.attr("a_part") = "bound by _a";
}

void made_bindings(nb::module_& module) { module.attr("value") = 3; }

const auto* const package_node = mg::ModuleNode::create("dlpkg", package_bindings, false, false);
const auto* const made_node = mg::ModuleNode::extend("dlpkg.made", made_bindings);

}  // namespace

NB_MODULE(_a, m) {
    nb::module_ package = nb::module_::import_("dlpkg");
    mg::apply_init(mg::ModuleNode::from("dlpkg"), package);
}
