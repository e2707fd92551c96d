// Private: numbers as decimal text for messages, without std::to_string, whose digit
// table the library would export.
#pragma once

#include <cstdint>
#include <string>

namespace quillforge::modgraft::module::detail {

inline std::string decimal(std::uint64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace quillforge::modgraft::module::detail
