// The extension module `greeter`: applies its node of the module tree while it loads.
#include <quillforge/modgraft/module.h>

namespace mg = quillforge::modgraft::module;

NB_MODULE(greeter, module) { mg::apply_init(mg::ModuleNode::from("greeter"), module); }
