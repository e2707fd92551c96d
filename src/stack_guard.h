// Private: how deep a walk may go on the calling thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillforge::modgraft::module::detail {

// A pass that recurses once per level of the tree refuses to go deeper once less than
// this much of the thread's stack is left: enough for the callbacks of the level and
// what they call, nanobind and the interpreter.
inline constexpr std::size_t kStackReserve = std::size_t{128} * 1024;
// How many levels a walk goes between two looks at the stack: fewer levels than any
// thread stack in use holds above the reserve, and shallow trees, nearly all of them,
// never look.
inline constexpr std::size_t kLevelsBetweenLooks = 32;

// True while more than kStackReserve of the calling thread's stack is left below
// `frame`, an address in the caller's frame; also true when the stack's extent is
// unknown. Reads the thread's stack once and keeps it.
bool stack_left_below(const void* frame) noexcept;

}  // namespace quillforge::modgraft::module::detail
