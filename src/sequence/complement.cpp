// Complements of sequence letters and the reverse complement of a text.
#include <array>
#include <string>

#include "sequence/sequence.h"

namespace quvel {

namespace {

// Upper-case complements; letters without a partner map onto themselves.
constexpr std::array<char, 26> kComplement = [] {
  std::array<char, 26> table{};
  for (int i = 0; i < 26; ++i) table[i] = static_cast<char>('A' + i);
  const char* pairs[] = {"AT", "CG", "RY", "KM", "BV", "DH"};
  for (const char* pair : pairs) {
    table[pair[0] - 'A'] = pair[1];
    table[pair[1] - 'A'] = pair[0];
  }
  // U pairs with A; A's own complement stays T.
  table['U' - 'A'] = 'A';
  return table;
}();

}  // namespace

char complement(char letter) {
  if (letter >= 'A' && letter <= 'Z') return kComplement[letter - 'A'];
  if (letter >= 'a' && letter <= 'z') {
    return static_cast<char>(kComplement[letter - 'a'] - 'A' + 'a');
  }
  return letter;
}

std::string reverse_complement(std::string_view letters) {
  std::string result(letters.size(), ' ');
  const std::size_t n = letters.size();
  for (std::size_t i = 0; i < n; ++i) result[n - 1 - i] = complement(letters[i]);
  return result;
}

}  // namespace quvel
