// The test of a run of starts against the site index's bitmap: a plain
// kernel and an AVX2 one that must equal it, chosen once.
#pragma once

#include <cstdint>
#include <vector>

namespace quvel::search_detail {

// For starts x = 0..count - 1 (count 1..128) of letters[x .. x + 7]: bit x
// % 64 of bits[x / 64] set when bit `code` of `present` (one bit per
// 8-letter code, in 64-bit words) is, and codes[x] = code, letter m of the
// start in bits 2m, 2m + 1 as letter_bits gives them; the other bits of
// bits[0..1] clear. Reads letters[0 .. count + 6]; may write codes[count ..
// 127].
inline constexpr int kMatchMost = 128;
using MatchBits = void (*)(const uint64_t* present, const char* letters, int count, uint32_t* codes,
                           uint64_t* bits);

void match_bits_plain(const uint64_t* present, const char* letters, int count, uint32_t* codes,
                      uint64_t* bits);
// Null when not built for this processor's family.
MatchBits match_bits_avx2();

// The kernels this processor runs, plainest first; the last is the one used.
const std::vector<MatchBits>& match_bits_kernels();

}  // namespace quvel::search_detail
