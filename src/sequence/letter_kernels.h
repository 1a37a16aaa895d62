// The kernels of the letter-level work (the reverse complement in slices,
// the G+C count) and the plain versions they must equal (inside the sequence
// room and its tests).
#pragma once

#include <cstdint>
#include <vector>

#include "sequence/alphabet.h"
#include "sequence/sequence.h"

namespace quvel::sequence_detail {

struct LetterKernels {
  const char* name;
  // As reverse_complement_slice and flip_pairs.
  bool (*reverse_complement_slice)(const char* letters, int64_t n, char* se, int64_t from,
                                   int64_t to);
  void (*flip_pairs)(char* se, int64_t n, int64_t from, int64_t to);
  // Adds the counts of letters[0 .. n) to `counts`.
  void (*count_gc)(const char* letters, int64_t n, GcCounts& counts);
  // Adds the alphabet counts of bytes[0 .. n) to `counts` (count_alphabet).
  void (*count_alphabet)(const unsigned char* bytes, int64_t n, AlphabetCount& counts);
};

// One letter at a time, by the tables of complement and of the G+C letters.
extern const LetterKernels kPlainLetterKernels;
// 16 letters at a time; null where its forms do not give what the plain
// kernels give for every byte (the room's letter rules changed without it).
const LetterKernels* block_letter_kernels();
// The block kernels with the alphabet counted 32 bytes at a time in AVX2
// (from letter_coding_avx2.cpp); null where that is not built or the block
// kernels are not offered. Only for a processor that has AVX2.
const LetterKernels* avx2_letter_kernels();
using AlphabetCounter = void (*)(const unsigned char* bytes, int64_t n, AlphabetCount& counts);
AlphabetCounter avx2_alphabet_counter();

// What one letter is to the G+C count: 1 C or G, 2 A, T or U, 0 neither.
const uint8_t* gc_kinds();
// complement() of every byte.
const char* complements();

// The kernels this processor runs, plain first; the last is the one used
// (chosen once).
const std::vector<const LetterKernels*>& letter_kernels();

}  // namespace quvel::sequence_detail
