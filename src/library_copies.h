// Private: whether this copy of the library is the one the process uses.
#pragma once

namespace quillforge::modgraft::module::detail {

// Returns when this is the first copy of libmodgraft that the process loaded, and throws
// std::runtime_error naming both files when another copy was loaded before it: a vendored
// copy, or a second install reached through another run-time search path. Extension
// modules bound to different copies would each build a module tree of their own.
//
// Reads only the dynamic loader's list of loaded objects, no interpreter state. Once it
// has returned, later calls return at once: copies loaded afterwards come later in load
// order and do not change the verdict.
__attribute__((visibility("hidden"))) void require_single_library_copy();

}  // namespace quillforge::modgraft::module::detail
