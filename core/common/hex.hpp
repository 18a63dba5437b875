// Lowercase hexadecimal: how the names and identifiers the system makes
// spell a number (private directories, the writer's temporary entries,
// result identifiers). Plain C++, like files.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// The 16 digits of `value`, most significant first.
inline std::string hex16(std::uint64_t value) {
  std::string digits(16, '0');
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, value >>= 4) *digit = kHexDigits[value & 0xf];
  return digits;
}

// Whether `text` holds 16 such digits from `pos` on.
inline bool has_hex16_at(std::string_view text, std::size_t pos) {
  return pos <= text.size() && text.size() - pos >= 16 &&
         text.substr(pos, 16).find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace vl
