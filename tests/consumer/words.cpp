// Registers greeter and greeter.words while the extension module loads, before its
// initialisation applies them.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/string.h>

#include <string>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_greeter(nanobind::module_& module) { module.attr("greeting") = "hello"; }

void bind_words(nanobind::module_& module) {
    module.def("shout", [](const std::string& word) { return word + "!"; });
}

const mg::ModuleNode* const registered_greeter = mg::ModuleNode::create("greeter", bind_greeter, false, false);
const mg::ModuleNode* const registered_words = mg::ModuleNode::create("greeter.words", bind_words, false, false);

}  // namespace
