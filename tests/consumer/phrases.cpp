// Binding files in static libraries: greeter.phrases, registered relative to the package
// with a docstring, needs greeter.phrases.polite, which a second library binds, to run
// first.
#include <quillforge/modgraft/module.h>

namespace mg = quillforge::modgraft::module;

MODGRAFT_REGISTER(bind_phrases, module, mg::at(".phrases").doc("Phrases of the greeter.").after("bind_polite")) {
    module.attr("farewell") = module.attr("polite").attr("word");
}
