// SHA-256 (FIPS 180-4) of a byte string, for result identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace resultvault {

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace resultvault
