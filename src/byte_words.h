// Private: two strings compared a machine word at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillforge::modgraft::module::detail {

// The machine word of `text` that begins at `offset`, read unaligned.
inline std::uint64_t word_at(std::string_view text, std::size_t offset) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + offset, sizeof word);
    return word;
}

// How many leading bytes of the first `size` bytes of two strings lie in whole words that
// the two share: where they first differ is in the word that begins there, or in the
// bytes after the last whole word.
inline std::size_t shared_whole_words(std::string_view first, std::string_view second, std::size_t size) noexcept {
    std::size_t shared = 0;
    while (shared + sizeof(std::uint64_t) <= size && word_at(first, shared) == word_at(second, shared))
        shared += sizeof(std::uint64_t);
    return shared;
}

}  // namespace quillforge::modgraft::module::detail
