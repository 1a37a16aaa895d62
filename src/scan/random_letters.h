// Letters of seeded i.i.d. sequence, the null's input: the plain writer and
// an AVX2 one that gives the same bytes, chosen once by the processor.
#pragma once
#include <cstdint>
#include <vector>

namespace quvel::scan::random_detail {

// splitmix64: draw k (from 1) of a seed is mix(seed + k * kGamma), so any
// draw can be made without the ones before it.
inline constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;
inline constexpr uint64_t kMix2 = 0x94D049BB133111EBull;
// Each draw gives two letters, from its low and its high 32 bits: a 32-bit
// half b picks r = (b * kDraws) >> 32 in 0..kDraws - 1.
inline constexpr uint64_t kDraws = 200;

// How a draw r picks a letter of a class of `gc` percent C and G: C below gc,
// G below 2 gc, A below 100 + gc, else T; the letters in that order.
struct LetterPick {
  int gc = 50;
  char letters[4] = {'C', 'G', 'A', 'T'};
};

// out[0 .. length - 1] the letters of draws 1, 2, ... of `seed` (two a
// draw, the low half first).
using RandomLettersWriter = void (*)(char* out, const LetterPick& pick, uint64_t seed,
                                     int64_t length);
void write_random_letters_plain(char* out, const LetterPick& pick, uint64_t seed, int64_t length);
// The AVX2 writer; null where it is not built.
RandomLettersWriter avx2_random_letters_writer();
// The writers this processor runs, plain first; the last is the one to use.
const std::vector<RandomLettersWriter>& random_letters_writers();

}  // namespace quvel::scan::random_detail
