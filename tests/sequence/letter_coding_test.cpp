// The kernels that take lines as letters against the plain versions, and
// the letters' codes against the tests' own: random lines of every length
// around the kernels' blocks of 16 and 32, with blanks, both cases and every
// byte value, taken apart from the line and in place.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plain_code.h"
#include "sequence/letter_coding.h"
#include "sequence/sequence.h"

namespace quvel {
namespace {

using sequence_detail::codes_kernels;
using sequence_detail::CodesWriter;
using sequence_detail::line_kernels;
using sequence_detail::LinesTaker;
using sequence_detail::LinesTally;
using sequence_detail::nucleotide_codes_plain;
using sequence_detail::take_letters;
using sequence_detail::take_letters_plain;
using sequence_detail::take_line;
using sequence_detail::take_line_plain;
using sequence_detail::take_lines_plain;
using sequence_detail::TakenLine;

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

struct Taken {
  std::string letters;
  std::size_t count;
};

// Takes the letters into a table that starts `gap` bytes before the line in
// one buffer (gap 0: in place) or, for gap < 0, into a table of its own;
// the slots around what is written hold a sentinel that must stay.
template <class Taker>
Taken take_with(Taker taker, const std::string& line, int gap) {
  constexpr char kSentinel = '#';
  const std::size_t n = line.size();
  std::string buffer(64 + n + 64, kSentinel);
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
  const std::size_t count = taker(letters, n, se);
  // Nothing before the table or past the count is written (in place, the
  // bytes past the count are what is left of the line).
  if (gap < 0) {
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(separate[i], kSentinel);
    for (std::size_t i = 64 + count; i < separate.size(); ++i) EXPECT_EQ(separate[i], kSentinel);
  } else {
    for (std::size_t i = 0; i < static_cast<std::size_t>(64 - gap); ++i)
      EXPECT_EQ(buffer[i], kSentinel);
    for (std::size_t i = 64 + n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kSentinel);
  }
  return {std::string(se, count), count};
}

TEST(LetterCoding, KernelEqualsPlainTaker) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = round < 200 ? static_cast<std::size_t>(round % 100) : rng() % 200;
    const std::string line = random_line(rng, length);
    std::string expected_letters;
    for (char c : line) {
      if (c != ' ') expected_letters += c;
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", length " << length);
    for (const int gap : {-1, 0, 1, 7, 16, 40}) {
      SCOPED_TRACE(testing::Message() << "gap " << gap);
      const Taken fast = take_with(take_letters, line, gap);
      const Taken plain = take_with(take_letters_plain, line, gap);
      ASSERT_EQ(fast.letters, expected_letters);
      ASSERT_EQ(plain.letters, expected_letters);
    }
  }
}

// A line taken where it stands (or `gap` bytes before it) by the line
// kernel: a complete line is all letters up to its line feed within the
// columns; otherwise the prefix taken is letters, and the line from the
// count on is unread and unwritten (the caller goes on from there).
TEST(LetterCoding, LineKernelEqualsPlainLineTaker) {
  std::mt19937 rng(4711);
  // Letters and other bytes that are no line end, carriage return or blank
  // (some below '!', some above 0x7F).
  const std::string letters = std::string("ACGTacgtRrNnUu>xyz\x01\xC3\x7F") + '\0';
  for (int round = 0; round < 30000; ++round) {
    const std::size_t length = rng() % 3 == 0 ? 80 : rng() % 120;
    std::string line(length, 'A');
    for (char& c : line) c = letters[rng() % letters.size()];
    if (rng() % 2 == 0 && length > 0) line[rng() % length] = " \r\t"[rng() % 3];  // maybe special
    const std::string bytes = line + "\n" + random_line(rng, rng() % 20);
    const std::size_t columns = round % 3 == 0 ? 80 : rng() % 100;
    const std::size_t gap = rng() % 3 == 0 ? 0 : rng() % 40;
    std::size_t letter_run = 0;  // letters before the first special
    while (letter_run < length && line[letter_run] != ' ' && line[letter_run] != '\r') ++letter_run;
    const bool expect_complete = letter_run == length && length <= columns;
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " length " << length << " columns " << columns);
    for (const bool fast : {true, false}) {
      std::string buffer = std::string(gap, '#') + bytes;
      const char* end = buffer.data() + buffer.size();
      char* const at = buffer.data() + gap;
      const TakenLine coded = fast ? take_line(at, end, columns, buffer.data())
                                   : take_line_plain(at, end, columns, buffer.data());
      if (!fast) {
        ASSERT_EQ(coded.complete, expect_complete);
      }
      if (coded.complete) {
        ASSERT_TRUE(expect_complete);
        ASSERT_EQ(coded.length, length);
        ASSERT_EQ(coded.positions, length);
      } else {
        ASSERT_LE(coded.positions, std::min(letter_run, columns));
        // Unread from the count on, as a caller reads it.
        ASSERT_EQ(std::string_view(at + coded.positions, bytes.size() - coded.positions),
                  std::string_view(bytes).substr(coded.positions));
      }
      ASSERT_EQ(buffer.substr(0, coded.positions), line.substr(0, coded.positions));
    }
  }
}

// Whole ranges of lines, taken in place (as the reader does) and into
// tables of their own, by the kernels and the plain version.
TEST(LetterCoding, LinesKernelEqualsPlainLines) {
  std::mt19937 rng(1234);
  const std::string pieces = "ACGTACGTACGTacgtNRr  \r\t>";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int lines = 1 + static_cast<int>(rng() % 30);
    for (int l = 0; l < lines; ++l) {
      const unsigned shape = rng() % 6;
      const std::size_t length = shape == 0 ? 80 : shape == 1 ? 81 : shape == 2 ? 60 : rng() % 130;
      const bool plain_letters = rng() % 2 == 0;
      for (std::size_t i = 0; i < length; ++i) {
        bytes += plain_letters ? "ACGT"[rng() % 4] : pieces[rng() % pieces.size()];
      }
      if (rng() % 4 == 0) bytes += '\r';
      bytes += '\n';
    }
    const std::size_t columns = round % 4 == 0 ? rng() % 100 : 80;
    SCOPED_TRACE(testing::Message() << "round " << round << " columns " << columns);
    const auto run = [&](LinesTaker taker, bool in_place, std::string& letters) {
      std::string buffer = bytes;
      std::string separate(bytes.size(), '#');
      char* se = in_place ? buffer.data() : separate.data();
      const char* end = buffer.data() + buffer.size();
      const LinesTally tally = taker(buffer.data(), end, columns, se);
      letters.assign(se, tally.positions);
      if (!in_place) {
        for (std::size_t k = tally.positions; k < separate.size(); ++k) EXPECT_EQ(separate[k], '#');
      }
      return tally;
    };
    std::string plain_letters, letters;
    const LinesTally plain = run(take_lines_plain, false, plain_letters);
    // The plain version in place, each kernel the processor runs (the one
    // the reader uses among them), in place and apart.
    std::vector<LinesTaker> takers = line_kernels();
    takers.push_back(take_lines_plain);
    for (std::size_t t = 0; t < takers.size(); ++t) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message() << "taker " << t << " in place " << in_place);
        const LinesTally tally = run(takers[t], in_place, letters);
        ASSERT_EQ(tally.positions, plain.positions);
        ASSERT_EQ(tally.lines_past_columns, plain.lines_past_columns);
        ASSERT_EQ(tally.header_lines, plain.header_lines);
        ASSERT_EQ(letters, plain_letters);
      }
    }
  }
}

// Every byte value in every lane of a block, lines without blanks: the
// letters taken as they are, and their codes by the kernel and the plain
// version as the tests' own rule gives them, for every length around the
// kernel's block, nothing written past the codes.
TEST(LetterCoding, EveryByteInEveryLane) {
  // The kernels the processor runs, nucleotide_codes itself and the plain version.
  std::vector<CodesWriter> writers = codes_kernels();
  writers.push_back(nucleotide_codes);
  writers.push_back(nucleotide_codes_plain);
  for (int c = 0; c < 256; ++c) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 80u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string line(length, 'T');
        line[at] = static_cast<char>(c);
        if (c != ' ') {
          const Taken fast = take_with(take_letters, line, 0);
          ASSERT_EQ(fast.count, length);
          ASSERT_EQ(fast.letters, line);
        }
        for (std::size_t w = 0; w < writers.size(); ++w) {
          std::vector<uint8_t> codes(length + 8, 0xEE);
          writers[w](line.data(), length, codes.data());
          for (std::size_t k = 0; k < length; ++k) {
            ASSERT_EQ(codes[k], sequence_test::plain_code(line[k]))
                << c << " at " << at << " writer " << w;
          }
          for (std::size_t k = length; k < codes.size(); ++k) ASSERT_EQ(codes[k], 0xEE);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quvel
