// `twinpkg._second`: applies the package's node in its init, like `twinpkg._first`, and
// adds bindings of its own.
#include <quillforge/modgraft/module.h>

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void package_bindings(nb::module_& module) { module.attr("quick_part") = "bound by _second"; }

const auto* const package_node = mg::ModuleNode::extend("twinpkg", package_bindings);

}  // namespace

NB_MODULE(_second, m) {
    nb::module_ package = nb::module_::import_("twinpkg");
    mg::apply_init(mg::ModuleNode::from("twinpkg"), package);
}
