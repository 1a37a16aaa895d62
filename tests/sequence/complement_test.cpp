// Complements of sequence letters: the IUPAC pairs, case kept.
#include <gtest/gtest.h>

#include "sequence/sequence.h"

namespace quvel {
namespace {

TEST(Complement, PairsLettersAndKeepsCase) {
  // U gives A but A gives T, so complementing twice need not return the original letter; S, W, N
  // and X pair with themselves.
  const struct {
    char in, out;
  } rows[] = {{'A', 'T'}, {'T', 'A'}, {'C', 'G'}, {'G', 'C'}, {'U', 'A'}, {'R', 'Y'},
              {'Y', 'R'}, {'K', 'M'}, {'M', 'K'}, {'B', 'V'}, {'V', 'B'}, {'D', 'H'},
              {'H', 'D'}, {'S', 'S'}, {'W', 'W'}, {'N', 'N'}, {'X', 'X'}, {'a', 't'},
              {'u', 'a'}, {'r', 'y'}, {'n', 'n'}, {'g', 'c'}};
  for (const auto& row : rows) {
    EXPECT_EQ(complement(row.in), row.out) << row.in;
  }
  // Reversed, the input is uTGCAA; pairing letter by letter then gives aACGTT, so the lower case
  // travels with its letter from last place to first.
  EXPECT_EQ(reverse_complement("AACGTu"), "aACGTT");
  EXPECT_EQ(reverse_complement(""), "");
}

}  // namespace
}  // namespace quvel
