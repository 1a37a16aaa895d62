// Letter-level work: the G+C class, the reverse complement in slices, and
// every kernel of them against the plain one.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "parallel/cpu.h"
#include "sequence/letter_kernels.h"
#include "sequence/sequence.h"

namespace quvel {
namespace {

// Mostly nucleotides, as genomes are, with any other byte now and then
// (blanks, IUPAC letters, bytes above 0x7F) so that the blocks' way round
// a letter they do not take is crossed at every lane.
std::string mixed_letters(std::mt19937_64& rng, std::size_t n, unsigned other_in = 40) {
  std::string s(n, 'A');
  for (char& c : s) {
    c = rng() % other_in == 0 ? static_cast<char>(rng() % 256) : "ACGTacgt"[rng() % 8];
  }
  return s;
}

TEST(GcClass, RoundsThePercentOfCAndGAmongTheNucleotides) {
  const struct {
    std::string letters;
    int gc;
  } rows[] = {
      {"", 50},
      {"NNNN", 50},
      {"ACGT", 50},
      {"GGGA", 75},
      {"acgu", 50},
      {"CCNNNNN", 100},
      {"AAAT", 0},
      {"CGA", 67},
      {"CAAAAAAA", 13},                                  // 12.5 rounds up
      {std::string(1, 'C') + std::string(199, 'A'), 1},  // 0.5 rounds up
      {std::string(1, 'C') + std::string(201, 'A'), 0},
  };
  Workers three(3);
  for (const auto& row : rows) {
    EXPECT_EQ(gc_class(row.letters), row.gc) << row.letters;
    EXPECT_EQ(gc_class(row.letters, three), row.gc) << row.letters;
  }
}

// Counted in parts, a long record's class is the one counted in one go,
// right at a rounding edge too.
TEST(GcClass, InPartsOnTheWorkersIsTheSame) {
  std::mt19937_64 rng(3);
  std::string mixed = mixed_letters(rng, 1'500'001);
  for (std::size_t i = 0; i < mixed.size(); i += 101) mixed[i] = "nNacgtuRY"[rng() % 9];
  // 2,000,000 nucleotides of which 1,010,000 C: 50.5%, rounded up to 51.
  const std::string edge = std::string(1'010'000, 'C') + std::string(990'000, 'a');
  for (const std::string* letters : {&std::as_const(mixed), &edge}) {
    const int plain = gc_class(*letters);
    for (int threads : {1, 2, 3, 8}) {
      Workers workers(threads);
      EXPECT_EQ(gc_class(*letters, workers), plain) << threads;
    }
  }
  EXPECT_EQ(gc_class(edge), 51);
}

TEST(ReverseComplement, InSlicesOnTheWorkersIsTheSame) {
  std::mt19937_64 rng(8);
  const std::string letters = mixed_letters(rng, 3'000'001, 997);
  const std::string plain = reverse_complement(letters);
  for (int threads : {1, 2, 3, 8}) {
    Workers workers(threads);
    EXPECT_EQ(reverse_complement(letters, workers), plain) << threads;
  }
}

// Every kernel this processor runs gives what reverse_complement and a
// count letter by letter give, on slices of every length around the
// blocks' 16 and at any offset, with other bytes among the letters or not.
TEST(LetterKernels, EveryKernelGivesThePlainResults) {
  using sequence_detail::LetterKernels;
  const std::vector<const LetterKernels*>& kernels = sequence_detail::letter_kernels();
  ASSERT_EQ(kernels.front(), &sequence_detail::kPlainLetterKernels);
  const bool avx2 = cpu_runs(Isa::avx2) && sequence_detail::avx2_alphabet_counter() != nullptr;
  EXPECT_EQ(kernels.size(), avx2 ? 3u : 2u) << "the block (or AVX2) kernels are not offered";
  std::mt19937_64 rng(28);
  for (int round = 0; round < 400; ++round) {
    const auto n = static_cast<int64_t>(round < 300 ? rng() % 80 : rng() % 5000);
    const std::string letters =
        mixed_letters(rng, static_cast<std::size_t>(n), round % 2 ? 40 : 1 << 30);
    const int64_t from = n == 0 ? 1 : 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
    const int64_t to =
        n == 0 ? 0 : from - 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(n - from + 2));
    SCOPED_TRACE(testing::Message() << "n " << n << ", positions " << from << ".." << to);
    // The other strand's positions 1..n (index 0 unused), and the letters'
    // table turned round by hand.
    const std::string other = " " + reverse_complement(letters);
    const std::string table = " " + letters;
    std::string flipped = table;
    for (int64_t p = from; p <= std::min(to, (n + 1) / 2); ++p) {
      std::swap(flipped[static_cast<std::size_t>(p)], flipped[static_cast<std::size_t>(n + 1 - p)]);
      flipped[static_cast<std::size_t>(p)] = complement(flipped[static_cast<std::size_t>(p)]);
      if (p != n + 1 - p) {
        flipped[static_cast<std::size_t>(n + 1 - p)] =
            complement(flipped[static_cast<std::size_t>(n + 1 - p)]);
      }
    }
    GcCounts want;
    for (const char c : letters) {
      want.gc += std::string_view("CGcg").find(c) != std::string_view::npos;
      want.at += std::string_view("ATUatu").find(c) != std::string_view::npos;
    }
    // Any bytes for the alphabet count, letters of proteins among them.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    // Any byte; letters of DNA and proteins; DNA with a rare other byte
    // (blocks of A, C, G and T alone are counted by a short cut).
    for (unsigned char& b : bytes) {
      const uint64_t r = rng();
      b = static_cast<unsigned char>(round % 3 == 0   ? r
                                     : round % 3 == 1 ? "ACGTEFLPQZ*x\n"[r % 13]
                                     : r % 97 == 0    ? "EqX*\n"[r % 5]
                                                      : "ACGTacgt"[r % 8]);
    }
    AlphabetCount want_alphabet;
    for (const unsigned char b : bytes) {
      want_alphabet.letters += std::isalpha(b) != 0 || b == '*';
      want_alphabet.protein_only +=
          std::string_view("EFIJLOPQZefijlopqz*").find(static_cast<char>(b)) !=
              std::string_view::npos &&
          b != 0;
    }
    for (const LetterKernels* k : kernels) {
      SCOPED_TRACE(k->name);
      std::string slice(static_cast<std::size_t>(n) + 1, '#');
      const bool blank = k->reverse_complement_slice(letters.data(), n, slice.data(), from, to);
      bool want_blank = false;
      for (int64_t p = from; p <= to; ++p) {
        EXPECT_EQ(slice[static_cast<std::size_t>(p)], other[static_cast<std::size_t>(p)]) << p;
        want_blank = want_blank || letters[static_cast<std::size_t>(n - p)] == ' ';
      }
      // Nothing outside the slice is written.
      for (int64_t p = 0; p <= n; ++p) {
        if (p < from || p > to) {
          EXPECT_EQ(slice[static_cast<std::size_t>(p)], '#') << p;
        }
      }
      EXPECT_EQ(blank, want_blank);
      std::string in_place = table;
      k->flip_pairs(in_place.data(), n, from, std::min(to, (n + 1) / 2));
      EXPECT_EQ(in_place, flipped);
      GcCounts counts;
      k->count_gc(letters.data(), n, counts);
      EXPECT_EQ(counts.gc, want.gc);
      EXPECT_EQ(counts.at, want.at);
      AlphabetCount alphabet;
      k->count_alphabet(bytes.data(), n, alphabet);
      EXPECT_EQ(alphabet.letters, want_alphabet.letters);
      EXPECT_EQ(alphabet.protein_only, want_alphabet.protein_only);
    }
  }
}

// Each byte alone among A, C, G and T, at every place of the kernels'
// blocks (16, 32 and 128 bytes) and past them, counted as the plain count
// counts it.
TEST(LetterKernels, EveryByteCountsInTheAlphabetAsThePlainCount) {
  using sequence_detail::LetterKernels;
  std::vector<unsigned char> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = "ACGTacgt"[i % 8];
  for (int c = 0; c < 256; ++c) {
    std::vector<unsigned char> with = bytes;
    for (std::size_t at = c % 7; at < with.size(); at += 37)
      with[at] = static_cast<unsigned char>(c);
    AlphabetCount want;
    sequence_detail::kPlainLetterKernels.count_alphabet(with.data(), 290, want);
    for (const LetterKernels* k : sequence_detail::letter_kernels()) {
      AlphabetCount got;
      k->count_alphabet(with.data(), 290, got);
      EXPECT_EQ(got.letters, want.letters) << k->name << " byte " << c;
      EXPECT_EQ(got.protein_only, want.protein_only) << k->name << " byte " << c;
    }
  }
}

}  // namespace
}  // namespace quvel
