// Registers a small module hierarchy the way binding code spread over several
// translation units would, and prints the tree that results.
#include <quillforge/modgraft/module.h>

#include <iostream>
#include <string>

namespace mg = quillforge::modgraft::module;

namespace {

// Builds a module tree without starting Python and writes it out, one line per node. The callbacks
// are empty because they are only registered and counted, never run.
void add_core(nanobind::module_&) {}
void add_shapes(nanobind::module_&) {}
void add_more_shapes(nanobind::module_&) {}
void add_io(nanobind::module_&) {}

const char* state_text(mg::ModuleNode::FlagState state) {
    switch (state) {
        case mg::ModuleNode::FlagState::Yes: return "yes";
        case mg::ModuleNode::FlagState::No: return "no";
        case mg::ModuleNode::FlagState::Unset: break;
    }
    return "unset";
}

// Depth 0 is the nameless root, which prints nothing; geometry.io at depth 2 is indented by 2 * (2
// - 1) = 2 spaces.
void print(const mg::ModuleNode& node, int depth) {
    if (depth > 0) {
        std::cout << std::string(2 * (depth - 1), ' ') << node.full_name() << "  package=" << state_text(node.package_state())
                  << " shared_object=" << state_text(node.shared_object_state())
                  << " callbacks=" << node.init_entries().size() << '\n';
    }
    for (const mg::ModuleNode* child : node.children()) print(*child, depth + 1);
}

}  // namespace

int main() {
    mg::ModuleNode::create("geometry", add_core, true, false);
    mg::ModuleNode::create("geometry.shapes", add_shapes, false, false);
    mg::ModuleNode::extend("geometry.shapes", add_more_shapes);
    mg::ModuleNode::create("geometry.io", add_io, false, false);
    mg::ModuleNode::create("geometry._accel", nullptr, false, true);
    // Also creates geometry.io.formats on the way. Both new nodes keep unset flags, and a null
    // callback adds no entry, so they show callbacks=0.
    mg::ModuleNode::extend("geometry.io.formats.svg", nullptr);
    print(*mg::ModuleNode::root(), 0);
}
