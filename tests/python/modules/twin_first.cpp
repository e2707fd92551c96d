// `twinpkg._first`, one of two extension modules of the test package `twinpkg` that both
// apply the package's node in their init. Its callback holds the pass for a while with
// the interpreter's lock released, so that the other module's init, in another thread,
// meets the pass under way; the package's `pass_begun` tells that thread when to start.
#include <quillforge/modgraft/module.h>

#include <chrono>
#include <thread>

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void slow_package_bindings(nb::module_& module) {
    module.attr("pass_begun") = true;
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Py_END_ALLOW_THREADS module.attr("slow_part") = "bound by _first";
}

void sub_bindings(nb::module_& module) { module.attr("value") = 11; }

const auto* const package_node = mg::ModuleNode::create("twinpkg", slow_package_bindings, false, false);
const auto* const sub_node = mg::ModuleNode::extend("twinpkg.sub", sub_bindings);

}  // namespace

NB_MODULE(_first, m) {
    nb::module_ package = nb::module_::import_("twinpkg");
    mg::apply_init(mg::ModuleNode::from("twinpkg"), package);
}
