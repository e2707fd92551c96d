// Private: whether this copy of the library is the one the process uses.
#pragma once

#include <string>

namespace quillforge::modgraft::module::detail {

// Returns when this is the first copy of libmodgraft that the process loaded and no other
// copy holds registrations. Throws std::runtime_error naming both files when another copy
// was loaded before this one (a vendored copy, or a second install reached through another
// run-time search path), or when a copy loaded after this one holds registrations, naming
// the paths registered there: extension modules bound to different copies would each
// build a module tree of their own, and a copy that only registers would lose its
// registrations without a word.
//
// Reads only the dynamic loader's list of loaded objects and the other copies' records of
// their registrations (copy_record_note_registration), no interpreter state. Once it has
// returned, later calls return at once until the loader loads another object.
__attribute__((visibility("hidden"))) void require_single_library_copy();

// Records in this copy's registration record, which other copies of the library read,
// that `path` was registered. Never throws and never calls the interpreter: it runs from
// registration, in static initialisers and on any thread. Keeps the first few distinct
// paths and a count of every registration.
__attribute__((visibility("hidden"))) void copy_record_note_registration(const std::string& path) noexcept;

}  // namespace quillforge::modgraft::module::detail
