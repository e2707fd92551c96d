// A second, separately built test module: it registers a callback of its own at load
// time and applies nodes too, so that tests can show both modules work on one tree.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/string.h>

#include "outcome.h"

namespace {

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

void mark_from_peer(nb::module_& module) { module.attr("peer_marker") = "set by the peer module"; }

// Registered when the shared object is loaded, before its module exists, as binding code
// spread over translation units does.
const mg::ModuleNode* const peer_node = mg::ModuleNode::create("shared_tree.from_peer", mark_from_peer, false, false);

}  // namespace

NB_MODULE(modgraft_testbed_peer, m) {
    m.def("apply", [](const std::string& path, nb::handle module) {
        nb::module_ handle = nb::borrow<nb::module_>(module);
        return testbed::capture([&] { mg::apply_init(mg::ModuleNode::from(path), handle); }).to_python();
    });
    m.def("node_address",
          [](const std::string& path) { return reinterpret_cast<std::uintptr_t>(mg::ModuleNode::from(path)); });
    m.def("registered_at_load", [] { return reinterpret_cast<std::uintptr_t>(peer_node); });
    m.def("root_address", [] { return reinterpret_cast<std::uintptr_t>(mg::ModuleNode::root()); });
}
