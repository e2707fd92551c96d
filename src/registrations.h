// Private: what register_callback() records beyond the callback itself, and the checks
// and look-ups that a pass makes of declared order.
#pragma once

#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillforge::modgraft::module::detail {

// One registration made by register_callback(). Immutable once recorded and never
// removed, so a pointer to it stays valid, and its fields readable without a lock, for as
// long as the tree lives.
struct RegistrationRecord {
    // The node and the callback; null for a registration that was refused.
    const ModuleNode* node = nullptr;
    InitFunction function = nullptr;
    // How many entries of the same callback the node had before this one: the record
    // belongs to the node's (occurrence + 1)-th entry of `function`.
    std::size_t occurrence = 0;
    RegistrationInfo info;
    // Why nothing was registered (a relative path without a package), or empty.
    std::string refusal;
};

// True once a registration declared an order or a docstring, or was refused: only then do
// passes look at the records. Lock-free.
__attribute__((visibility("hidden"))) bool registrations_need_passes() noexcept;

// Records a registration. Never calls the interpreter; throws only std::bad_alloc.
__attribute__((visibility("hidden"))) void record_registration(RegistrationRecord record);

// The record of entry `position` of `node`, whose entries are `entries`, or null.
__attribute__((visibility("hidden"))) const RegistrationRecord* record_of(const ModuleNode& node,
                                                                          const std::vector<InitEntry>& entries,
                                                                          std::size_t position);

// The record that `name`, declared by `declaring`, names. Throws std::runtime_error when
// none or more than one has the name.
__attribute__((visibility("hidden"))) const RegistrationRecord& resolve_after(const RegistrationRecord& declaring,
                                                                              std::string_view name);

// The position of `record` among its node's `entries`, or entries.size() when it is not
// there.
__attribute__((visibility("hidden"))) std::size_t position_of(const RegistrationRecord& record,
                                                              const std::vector<InitEntry>& entries) noexcept;

// Checks the declarations of every registration of `top`'s subtree: every name resolves
// to one registration, no cycle, no refused registration. Throws std::runtime_error naming
// them, with no interpreter error pending.
__attribute__((visibility("hidden"))) void check_declarations(const ModuleNode& top);

// "'NAME' (FILE:LINE)" for messages, or "the callback at FILE:LINE" for one without a
// name, with " in module 'PATH'".
__attribute__((visibility("hidden"))) std::string describe(const RegistrationRecord& record);

}  // namespace quillforge::modgraft::module::detail
