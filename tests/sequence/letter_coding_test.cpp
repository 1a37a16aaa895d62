// The letter coding kernel against the plain coder and the tests' own codes:
// random lines of every length around the kernel's block of 16, with blanks,
// both cases and every byte value, coded apart from the line and in place.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plain_code.h"
#include "sequence/letter_coding.h"

namespace quvel {
namespace {

using sequence_detail::code_letters;
using sequence_detail::code_letters_plain;
using sequence_detail::count_letters;

std::string random_line(std::mt19937& rng, std::size_t length) {
  const std::string common = "ACGTacgtRrNnUu  ";
  const unsigned blanks = rng() % 4;  // none, few, many, mostly
  std::string line(length, ' ');
  for (char& c : line) {
    const unsigned r = rng() % 100;
    if (r < blanks * blanks * 6) continue;  // a blank
    c = r % 3 == 0 ? static_cast<char>(rng() % 256) : common[rng() % common.size()];
  }
  return line;
}

struct Coded {
  std::string letters;
  std::vector<uint8_t> codes;
  std::size_t count;
};

// Codes into tables that start `gap` bytes before the line in one buffer
// (gap 0: in place) or, for gap < 0, into tables of their own; the slots
// around what is written hold a sentinel that must stay.
template <class Coder>
Coded code_with(Coder coder, const std::string& line, int gap) {
  constexpr char kSentinel = '#';
  const std::size_t n = line.size();
  std::string buffer(64 + n + 64, kSentinel);
  std::vector<uint8_t> codes(64 + n + 64, 0xEE);
  char* se;
  const char* letters;
  std::string separate(64 + n + 64, kSentinel);
  if (gap >= 0) {
    letters = buffer.data() + 64;
    se = buffer.data() + 64 - gap;
  } else {
    letters = buffer.data() + 64;
    se = separate.data() + 64;
  }
  buffer.replace(64, n, line);
  const std::size_t count = coder(letters, n, se, codes.data() + 64);
  Coded result{std::string(se, count), std::vector<uint8_t>(codes.begin() + 64, codes.begin() + 64 + count),
               count};
  // Nothing before the tables or past the count is written (in place, the
  // bytes past the count are what is left of the line).
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(codes[i], 0xEE);
  for (std::size_t i = 64 + count; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0xEE) << i;
  if (gap < 0) {
    for (std::size_t i = 64 + count; i < separate.size(); ++i) EXPECT_EQ(separate[i], kSentinel);
  }
  return result;
}

TEST(LetterCoding, KernelEqualsPlainCoder) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = round < 200 ? static_cast<std::size_t>(round % 100) : rng() % 200;
    const std::string line = random_line(rng, length);
    std::string expected_letters;
    std::vector<uint8_t> expected_codes;
    for (char c : line) {
      if (c == ' ') continue;
      expected_letters += c;
      expected_codes.push_back(sequence_test::plain_code(c));
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", length " << length);
    ASSERT_EQ(count_letters(line.data(), line.size()), expected_letters.size());
    for (const int gap : {-1, 0, 1, 7, 16, 40}) {
      SCOPED_TRACE(testing::Message() << "gap " << gap);
      const Coded fast = code_with(code_letters, line, gap);
      const Coded plain = code_with(code_letters_plain, line, gap);
      ASSERT_EQ(fast.letters, expected_letters);
      ASSERT_EQ(fast.codes, expected_codes);
      ASSERT_EQ(plain.letters, expected_letters);
      ASSERT_EQ(plain.codes, expected_codes);
    }
  }
}

// Every byte value in every lane of a block, lines without blanks.
TEST(LetterCoding, EveryByteInEveryLane) {
  for (int c = 0; c < 256; ++c) {
    if (c == ' ') continue;
    for (std::size_t length : {16u, 17u, 31u, 80u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string line(length, 'T');
        line[at] = static_cast<char>(c);
        const Coded fast = code_with(code_letters, line, 0);
        ASSERT_EQ(fast.count, length);
        ASSERT_EQ(fast.letters, line);
        ASSERT_EQ(fast.codes[at], sequence_test::plain_code(static_cast<char>(c))) << c << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace quvel
