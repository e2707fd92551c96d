// `dlpkg._b`: its init imports a standard module and pauses (DLPKG_B_PAUSE_MS) before it
// applies the package's node, to which it adds the child `extra`.
#include <quillforge/modgraft/module.h>

#include "dlpkg_fixture.h"

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void extra_bindings(nb::module_& module) { module.attr("value") = 7; }

const auto* const extra_node = mg::ModuleNode::extend("dlpkg.extra", extra_bindings);

}  // namespace

NB_MODULE(_b, m) {
    nb::module_::import_("decimal");
    dlpkg::pause_for("DLPKG_B_PAUSE_MS");
    nb::module_ package = nb::module_::import_("dlpkg");
    mg::apply_init(mg::ModuleNode::from("dlpkg"), package);
}
