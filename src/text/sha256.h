// SHA-256 (FIPS 180-4). Used to name the terms of ids too long to be a term
// themselves: a collision-resistant digest keeps two ids from sharing a term.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvara::text {

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace kelvara::text
