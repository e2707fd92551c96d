// Telling copies of the library apart within one process: every copy carries the same ELF
// note, and the dynamic loader lists loaded objects in the order they were loaded.
#include "library_copies.h"

#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "copy_note.h"
#include "decimal.h"
#include "no_destructor.h"

namespace quillforge::modgraft::module::detail {
namespace {

// A section whose name begins with .note gets the note type, so the linker lists it in a
// PT_NOTE segment. The note stays whatever a copy's file or SONAME has been renamed to.
// Nothing refers to it: `used` keeps it.
[[gnu::section(".note.quillforge.modgraft"), gnu::used, gnu::aligned(4)]]
const CopyNote kCopyNote = {.header = {.n_namesz = sizeof(kNoteOwner), .n_descsz = 0, .n_type = kNoteType},
                            .owner = "quillforge.modgraft"};

// The registrations of one copy, where every other copy can find and read them: in the
// copy's writable data, marked by two magic words and its own address, since nothing but
// the loaded segments of another copy is known to this one. Its layout is fixed by
// kRecordLayout; a copy with another layout is not read. Paths are published by pointer,
// each string complete and never changed or freed before its pointer is stored.
constexpr std::array<std::uint64_t, 2> kRecordMagic = {0x6d6f646772616674ULL, 0x7265636f72647331ULL};
constexpr std::uint32_t kRecordLayout = 1;
constexpr std::size_t kRecordedPaths = 8;

struct CopyRecord {
    std::array<std::uint64_t, 2> magic;
    const CopyRecord* self;
    std::uint32_t layout;
    std::atomic<std::uint32_t> recorded_paths;
    std::atomic<std::uint64_t> registrations;
    std::array<std::atomic<const char*>, kRecordedPaths> paths;
};

constinit CopyRecord copy_record = {.magic = kRecordMagic,
                                    .self = &copy_record,
                                    .layout = kRecordLayout,
                                    .recorded_paths = 0,
                                    .registrations = 0,
                                    .paths = {}};

// The recorded paths' storage: each slot is written once, under the mutex, before its
// pointer is published, and never changed afterwards.
std::mutex recording_mutex;
std::array<std::string, kRecordedPaths>& recorded_path_storage() {
    // Never destroyed: other copies read the paths through their pointers at any time.
    static NoDestructor<std::array<std::string, kRecordedPaths>> storage;
    return storage.get();
}

// The count of objects the loader had loaded when this copy was last found to be the only
// one in use; 0 before that. Another load, and only that, can change the verdict.
std::atomic<unsigned long long> verified_at_loads{0};

// Whether the bytes at `address` are the record's magic words. Read byte by byte and left
// out of AddressSanitizer's checks: the scan passes over the whole of another copy's data,
// the poisoned gaps that the sanitizer puts between its variables included.
[[gnu::no_sanitize_address]] bool holds_record_magic(ElfW(Addr) address) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives segments as addresses
    const auto* const bytes = reinterpret_cast<const unsigned char*>(address);
    const auto* const magic = reinterpret_cast<const unsigned char*>(kRecordMagic.data());
    for (std::size_t index = 0; index < sizeof kRecordMagic; ++index)
        if (bytes[index] != magic[index]) return false;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    return true;
}

// Another copy's registration record, found in its writable segments; null where it has
// none this copy can read (an older build, or another layout).
const CopyRecord* find_copy_record(const dl_phdr_info& object) {
    for (ElfW(Half) index = 0; index < object.dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[index];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0 || segment.p_memsz < sizeof(CopyRecord))
            continue;
        const ElfW(Addr) start = align_up(object.dlpi_addr + segment.p_vaddr, alignof(CopyRecord));
        const ElfW(Addr) end = object.dlpi_addr + segment.p_vaddr + segment.p_memsz - sizeof(CopyRecord);
        for (ElfW(Addr) address = start; address <= end; address += alignof(CopyRecord)) {
            if (!holds_record_magic(address)) continue;
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives segments as addresses
            const auto* const candidate = reinterpret_cast<const CopyRecord*>(address);
            if (candidate->self == candidate) return candidate->layout == kRecordLayout ? candidate : nullptr;
        }
    }
    return nullptr;
}

// What the walk over the loaded objects found: the first copy in load order, this one,
// and the first copy after this one that holds registrations.
struct CopiesFound {
    unsigned long long loads = 0;
    const char* first = nullptr;
    bool first_is_this = false;
    const char* this_copy = nullptr;
    const char* registering = nullptr;
    const CopyRecord* registering_record = nullptr;
};

// dl_iterate_phdr's callback, once per loaded object in load order. This copy is the one
// whose code holds this function: patchelf, as auditwheel runs it, may move the note to
// another address in a copy's file, but never the code.
int visit_loaded_object(dl_phdr_info* object, std::size_t, void* data) {
    CopiesFound& found = *static_cast<CopiesFound*>(data);
    found.loads = object->dlpi_adds;
    if (!carries_copy_note(*object)) return 0;
    const bool is_this = is_mapped(*object, reinterpret_cast<ElfW(Addr)>(&visit_loaded_object), 1);
    // A copy before this one that holds no registration is in nobody's use (one mapped by
    // ctypes.CDLL(copy, RTLD_LOCAL), say): it builds no tree to lose. Should something
    // register in it later, its own passes find this copy holding registrations, and fail.
    if (!is_this && found.this_copy == nullptr) {
        const CopyRecord* const record = find_copy_record(*object);
        if (record != nullptr && record->registrations.load(std::memory_order_acquire) == 0) return 0;
    }
    if (found.first == nullptr) {
        found.first = object->dlpi_name;
        found.first_is_this = is_this;
    }
    if (is_this) {
        found.this_copy = object->dlpi_name;
        // A copy loaded before this one makes the verdict; nothing after it matters.
        return found.first_is_this ? 0 : 1;
    }
    if (found.this_copy == nullptr) return 0;
    const CopyRecord* const record = find_copy_record(*object);
    if (record == nullptr || record->registrations.load(std::memory_order_acquire) == 0) return 0;
    found.registering = object->dlpi_name;
    found.registering_record = record;
    return 1;
}

// The count of objects loaded so far, from the first one the loader lists.
unsigned long long loaded_objects() {
    unsigned long long loads = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            *static_cast<unsigned long long*>(data) = object->dlpi_adds;
            return 1;
        },
        &loads);
    return loads;
}

// "geometry.units, geometry.mesh", with "and N more registrations" past the recorded ones.
std::string recorded_paths(const CopyRecord& record) {
    std::string listed;
    const std::uint32_t count =
        std::min<std::uint32_t>(record.recorded_paths.load(std::memory_order_acquire), kRecordedPaths);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (!listed.empty()) listed += ", ";
        listed += record.paths[index].load(std::memory_order_acquire);
    }
    const std::uint64_t registrations = record.registrations.load(std::memory_order_acquire);
    if (registrations > count) {
        if (!listed.empty()) listed += ", and ";
        listed += decimal(registrations - count) + " more registrations";
    }
    return listed;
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
    const unsigned long long verified = verified_at_loads.load(std::memory_order_acquire);
    if (verified != 0 && verified == loaded_objects()) return;

    CopiesFound found;
    dl_iterate_phdr(visit_loaded_object, &found);
    constexpr const char* kAdvice =
        " Import modgraft before any extension module that links libmodgraft, and build wheels with auditwheel "
        "repair --exclude 'libmodgraft.so.*'";
    // Where this copy's own note is not found, nothing can be told apart: no verdict
    // against it.
    if (found.this_copy != nullptr && !found.first_is_this)
        throw std::runtime_error("libmodgraft is loaded twice, first from " + file_name(found.first) + ", then from " +
                                 file_name(found.this_copy) +
                                 ": extension modules on the second copy would build a module tree of their own." +
                                 kAdvice);
    if (found.registering != nullptr)
        throw std::runtime_error("libmodgraft is loaded twice, first from " + file_name(found.first) + ", then from " +
                                 file_name(found.registering) + ": extension modules on the second copy registered " +
                                 recorded_paths(*found.registering_record) +
                                 ", which never reach the first copy's module tree." + kAdvice);
    verified_at_loads.store(found.loads, std::memory_order_release);
}

void copy_record_note_registration(const std::string& path) noexcept {
    copy_record.registrations.fetch_add(1, std::memory_order_release);
    // Lock-free where the path is recorded already or the record is full, as for most
    // registrations: a library registers a few paths many times.
    const auto is_recorded = [&path] {
        const std::uint32_t count = copy_record.recorded_paths.load(std::memory_order_acquire);
        if (count >= kRecordedPaths) return true;
        for (std::uint32_t index = 0; index < count; ++index)
            if (path == copy_record.paths[index].load(std::memory_order_acquire)) return true;
        return false;
    };
    if (is_recorded()) return;
    try {
        const std::lock_guard lock(recording_mutex);
        if (is_recorded()) return;
        const std::uint32_t count = copy_record.recorded_paths.load(std::memory_order_relaxed);
        std::string& slot = recorded_path_storage()[count];
        slot = path;
        const char* const stored = slot.c_str();
        copy_record.paths[count].store(stored, std::memory_order_release);
        copy_record.recorded_paths.store(count + 1, std::memory_order_release);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): registration must not fail for this
        // Out of memory, or a lock failure: the path goes unnamed and the count still says
        // that this copy holds registrations.
    }
}

}  // namespace quillforge::modgraft::module::detail
