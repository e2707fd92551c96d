// Private: the release of this library against the release that binding code was built
// against.
#pragma once

namespace quillforge::modgraft::module::detail {

// Returns when this library's release is `built_against` or later (dotted numbers,
// compared number by number; a missing number counts as 0, and the comparison stops at
// the first part that is not a number). Throws std::runtime_error naming both releases,
// this library's file and the pip command that installs a release new enough; touches no
// interpreter state. A null `built_against` names no release and is accepted.
__attribute__((visibility("hidden"))) void require_release_at_least(const char* built_against);

}  // namespace quillforge::modgraft::module::detail
