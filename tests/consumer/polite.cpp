// The second static library of binding files, linked by plain target_link_libraries().
#include <quillforge/modgraft/module.h>

namespace mg = quillforge::modgraft::module;

MODGRAFT_REGISTER(bind_polite, module, mg::at(".phrases.polite")) { module.attr("word") = "goodbye"; }
