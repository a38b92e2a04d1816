// The damaged-file campaign (see damage.cc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara::crash {

// Damages a small database of `records` records (SQ8 for an even `seed`)
// every `stride` bytes of each file; gives 0 when nothing crashed and no
// damage a check could catch gave a wrong answer.
int run_damage_campaign(std::size_t stride, std::size_t records, std::uint64_t seed);

}  // namespace kelvara::crash
