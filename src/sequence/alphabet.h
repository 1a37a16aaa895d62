// Whether letters are nucleotides at all: the letters that no nucleotide
// code (A C G T U, N and the IUPAC ambiguity codes) uses but amino acids do,
// and the share of them that marks a protein sequence.
#pragma once

#include <cstdint>

namespace quvel {

// E F I J L O P Q Z, either case, as bits of (letter | 0x20) - 'a'. X is
// left out: it also stands for a masked nucleotide.
inline constexpr uint32_t kProteinOnlyLetters =
    (1u << ('e' - 'a')) | (1u << ('f' - 'a')) | (1u << ('i' - 'a')) | (1u << ('j' - 'a')) |
    (1u << ('l' - 'a')) | (1u << ('o' - 'a')) | (1u << ('p' - 'a')) | (1u << ('q' - 'a')) |
    (1u << ('z' - 'a'));

// 1 for a letter (A-Z, a-z) that only a protein uses, else 0; `letter`
// must be a letter.
inline uint32_t protein_only_letter(unsigned char letter) {
  return (kProteinOnlyLetters >> (static_cast<unsigned>(letter | 0x20) - 'a')) & 1u;
}

// 1 for any character that only a protein uses: those letters and '*', the
// stop of a translated sequence.
inline uint32_t protein_only_character(unsigned char c) {
  const unsigned lower = static_cast<unsigned>(c | 0x20) - 'a';
  return c == '*' ? 1u : lower < 26 ? (kProteinOnlyLetters >> lower) & 1u : 0u;
}

// The letters (A-Z, a-z, and '*') of a run of bytes, and those of them
// that only a protein uses, as protein_only_character counts them.
struct AlphabetCount {
  int64_t letters = 0;
  int64_t protein_only = 0;
};
AlphabetCount count_alphabet(const unsigned char* from, const unsigned char* to);

// A sequence is taken for protein when more than a tenth of its letters
// are protein-only: DNA with ambiguity codes has none.
inline bool looks_like_protein(int64_t protein_only, int64_t letters) {
  return protein_only * 10 > letters;
}

}  // namespace quvel
