#include "scan/random_letters.h"

#include "parallel/cpu.h"

namespace quvel::scan::random_detail {

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += kGamma);
  z = (z ^ (z >> 30)) * kMix1;
  z = (z ^ (z >> 27)) * kMix2;
  return z ^ (z >> 31);
}

}  // namespace

void write_random_letters_plain(char* out, const LetterPick& pick, uint64_t seed, int64_t length) {
  // A table of the draws: random letters would defeat branch prediction.
  char letter_of[kDraws];
  for (int r = 0; r < static_cast<int>(kDraws); ++r) {
    // With gc 30, r of 0..29 gives C, 30..59 G, 60..129 A and 130..199 T.
    const int kind = r < pick.gc ? 0 : r < 2 * pick.gc ? 1 : r < 100 + pick.gc ? 2 : 3;
    letter_of[r] = pick.letters[kind];
  }
  auto draw = [](uint32_t bits) { return (static_cast<uint64_t>(bits) * kDraws) >> 32; };
  uint64_t state = seed;
  for (int64_t i = 0; i < length; i += 2) {
    const uint64_t x = splitmix64(state);
    const uint64_t r[2] = {draw(static_cast<uint32_t>(x)), draw(static_cast<uint32_t>(x >> 32))};
    // An odd length drops the last draw's high half.
    for (int h = 0; h < 2 && i + h < length; ++h) out[i + h] = letter_of[r[h]];
  }
}

const std::vector<RandomLettersWriter>& random_letters_writers() {
  static const std::vector<RandomLettersWriter> writers = kernels_run_here<RandomLettersWriter>(
      write_random_letters_plain, {{Isa::avx2, avx2_random_letters_writer()}});
  return writers;
}

}  // namespace quvel::scan::random_detail
