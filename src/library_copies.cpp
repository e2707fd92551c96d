// Telling copies of the library apart within one process: every copy carries the same ELF
// note, and the dynamic loader lists loaded objects in the order they were loaded.
#include "library_copies.h"

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "copy_note.h"

namespace quillforge::modgraft::module::detail {
namespace {

// A section whose name begins with .note gets the note type, so the linker lists it in a
// PT_NOTE segment. The note stays whatever a copy's file or SONAME has been renamed to.
// Nothing refers to it: `used` keeps it.
[[gnu::section(".note.quillforge.modgraft"), gnu::used, gnu::aligned(4)]]
const CopyNote kCopyNote = {.header = {.n_namesz = sizeof(kNoteOwner), .n_descsz = 0, .n_type = kNoteType},
                            .owner = "quillforge.modgraft"};

// Set once this copy has been found to be the first; never cleared.
std::atomic<bool> single_copy_verified{false};

// What the walk over the loaded objects found: the first copy in load order, and this one.
struct CopiesFound {
    const char* first = nullptr;
    bool first_is_this = false;
    const char* this_copy = nullptr;
};

// dl_iterate_phdr's callback, once per loaded object in load order; stops at this copy,
// since copies loaded after it do not change its verdict. This copy is the one whose
// code holds this function: patchelf, as auditwheel runs it, may move the note to
// another address in a copy's file, but never the code.
int visit_loaded_object(dl_phdr_info* object, std::size_t, void* data) {
    if (!carries_copy_note(*object)) return 0;
    CopiesFound& found = *static_cast<CopiesFound*>(data);
    const bool is_this = is_mapped(*object, reinterpret_cast<ElfW(Addr)>(&visit_loaded_object), 1);
    if (found.first == nullptr) {
        found.first = object->dlpi_name;
        found.first_is_this = is_this;
    }
    if (!is_this) return 0;
    found.this_copy = object->dlpi_name;
    return 1;
}

// A loaded object's file, with the symbolic links and "dir/.." steps of the name the
// loader found it under resolved; that name itself where the file cannot be resolved.
std::string file_name(const char* loaded_name) {
    if (loaded_name == nullptr || *loaded_name == '\0') return "the program itself";
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(loaded_name, nullptr), &std::free);
    return resolved ? resolved.get() : loaded_name;
}

}  // namespace

void require_single_library_copy() {
    if (single_copy_verified.load(std::memory_order_acquire)) return;

    CopiesFound found;
    dl_iterate_phdr(visit_loaded_object, &found);
    // Where this copy's own note is not found, nothing can be told apart: no verdict
    // against it.
    if (found.first_is_this || found.this_copy == nullptr) {
        single_copy_verified.store(true, std::memory_order_release);
        return;
    }
    throw std::runtime_error("libmodgraft is loaded twice, first from " + file_name(found.first) + ", then from " +
                             file_name(found.this_copy) +
                             ": extension modules on the second copy would build a module tree of their own. Import "
                             "modgraft before any extension module that links libmodgraft, and build wheels with "
                             "auditwheel repair --exclude 'libmodgraft.so.*'");
}

}  // namespace quillforge::modgraft::module::detail
