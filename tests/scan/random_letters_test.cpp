// The null's random letters: the AVX2 writer gives the plain writer's bytes
// for every class, seed and length, and the plain writer is splitmix64 as
// written out here (two letters a draw, the low half first).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scan/random_letters.h"

namespace quvel::scan::random_detail {
namespace {

std::string reference_letters(int gc, uint64_t seed, int64_t length) {
  uint64_t state = seed;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto letter = [gc](uint32_t half) {
    const auto r = static_cast<int>((uint64_t{half} * 200) >> 32);
    return r < gc ? 'C' : r < 2 * gc ? 'G' : r < 100 + gc ? 'A' : 'T';
  };
  std::string out;
  while (static_cast<int64_t>(out.size()) < length) {
    const uint64_t x = next();
    out += letter(static_cast<uint32_t>(x));
    if (static_cast<int64_t>(out.size()) < length) out += letter(static_cast<uint32_t>(x >> 32));
  }
  return out;
}

LetterPick pick_of(int gc) {
  LetterPick pick;
  pick.gc = gc;
  return pick;
}

// The writers the program chooses from; where the processor has AVX2 and
// the AVX2 writer is built, it is among them (asked apart from the program).
const std::vector<RandomLettersWriter>& writers() {
  const std::vector<RandomLettersWriter>& list = random_letters_writers();
  EXPECT_EQ(list.front(), &write_random_letters_plain);
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (avx2_random_letters_writer() != nullptr && __builtin_cpu_supports("avx2")) {
    EXPECT_EQ(list.size(), 2u);
  }
#endif
  return list;
}

TEST(RandomLettersWriter, EveryWriterGivesTheDrawsLetters) {
  std::mt19937_64 random(11);
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(100'003);
  for (const RandomLettersWriter writer : writers()) {
    for (int gc : {0, 1, 37, 50, 99, 100}) {
      for (const int64_t length : lengths) {
        const uint64_t seed = random();
        SCOPED_TRACE("gc " + std::to_string(gc) + ", length " + std::to_string(length));
        const std::string want = reference_letters(gc, seed, length);
        // One byte past the end on each side shows a write out of bounds.
        std::string letters(static_cast<std::size_t>(length) + 2, '#');
        writer(letters.data() + 1, pick_of(gc), seed, length);
        EXPECT_EQ(letters, "#" + want + "#");
      }
    }
  }
}

}  // namespace
}  // namespace quvel::scan::random_detail
