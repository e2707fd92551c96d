// The ELF note that every copy of the library carries, and how a loaded object is told to
// be a copy by it. Header-only, so that the modgraft package's tree view recognises copies
// exactly as the library does, without calling into it.
#pragma once

#include <link.h>

#include <cstddef>
#include <cstring>

namespace quillforge::modgraft::module::detail {

inline constexpr char kNoteOwner[] = "quillforge.modgraft";  // NOLINT(modernize-avoid-c-arrays): the note's bytes
inline constexpr ElfW(Word) kNoteType = 1;

// An ELF note with kNoteOwner's name and no descriptor: the three-word header, then the
// name padded to four bytes.
struct CopyNote {
    ElfW(Nhdr) header;
    char owner[(sizeof(kNoteOwner) + 3) / 4 * 4];  // NOLINT(modernize-avoid-c-arrays): the ELF note layout
};

inline constexpr std::size_t align_up(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Whether one PT_NOTE segment holds the note. Entries are padded to the segment's
// alignment, 4 or 8 bytes, as the loader itself reads them.
inline bool segment_holds_copy_note(const unsigned char* segment, std::size_t size, std::size_t alignment) {
    alignment = alignment == 8 ? 8 : 4;
    std::size_t offset = 0;
    while (size - offset >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, segment + offset, sizeof header);
        const std::size_t description = align_up(sizeof header + header.n_namesz, alignment);
        const std::size_t next = align_up(description + header.n_descsz, alignment);
        if (next > size - offset) break;
        const unsigned char* const owner = segment + offset + sizeof header;
        if (header.n_type == kNoteType && header.n_namesz == sizeof(kNoteOwner) &&
            std::memcmp(owner, kNoteOwner, sizeof(kNoteOwner)) == 0)
            return true;
        offset += next;
    }
    return false;
}

// Whether `size` bytes at `address` lie within one of the object's loaded segments.
inline bool is_mapped(const dl_phdr_info& object, ElfW(Addr) address, std::size_t size) {
    for (ElfW(Half) index = 0; index < object.dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[index];
        const ElfW(Addr) start = object.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && size <= segment.p_memsz &&
            address - start <= segment.p_memsz - size)
            return true;
    }
    return false;
}

// Whether the object is a copy of this library: one of its note segments holds the note.
inline bool carries_copy_note(const dl_phdr_info& object) {
    for (ElfW(Half) index = 0; index < object.dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[index];
        const ElfW(Addr) start = object.dlpi_addr + segment.p_vaddr;
        // A note segment outside the loaded ones is in the file only, not in memory.
        if (segment.p_type != PT_NOTE || !is_mapped(object, start, segment.p_memsz)) continue;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives segments as addresses
        const auto* const bytes = reinterpret_cast<const unsigned char*>(start);
        if (segment_holds_copy_note(bytes, segment.p_memsz, segment.p_align)) return true;
    }
    return false;
}

}  // namespace quillforge::modgraft::module::detail
