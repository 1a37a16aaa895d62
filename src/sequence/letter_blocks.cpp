// The letter-level kernels 16 letters at a time, with the compiler's
// generic vectors: the same code on every target, SIMD where the machine
// has it (SSE2 for the one shuffle it lacks).
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sequence/letter_kernels.h"

namespace quvel::sequence_detail {

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* from) {
  Bytes16 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <class T>
void store16(T* to, Bytes16 v) {
  std::memcpy(to, &v, sizeof v);
}

bool any_lane(Bytes16 v) {
  uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The complements of 16 letters that are all A, C, G or T (either case):
// A and T differ in the bits 0x15, C and G in 0x04. `others` gets the
// lanes of letters that are none of them.
// (Inlined: the loop that calls it is the whole of a strand's flip.)
[[gnu::always_inline]] inline Bytes16 complements_16(Bytes16 letters, Bytes16& others) {
  const Bytes16 lower = letters | 0x20;
  const auto is_at = reinterpret_cast<Bytes16>((lower == 'a') | (lower == 't'));
  const auto is_cg = reinterpret_cast<Bytes16>((lower == 'c') | (lower == 'g'));
  others |= ~(is_at | is_cg);
  return letters ^ ((is_at & 0x15) | (is_cg & 0x04));
}

[[gnu::always_inline]] inline Bytes16 reversed_16(Bytes16 v) {
#if defined(__SSE2__)
  // SSE2 has no byte shuffle (a generic one goes through memory a byte at a
  // time): the bytes of each 16-bit word swapped, then the words reversed.
  __m128i x = reinterpret_cast<__m128i>(v);
  x = _mm_or_si128(_mm_srli_epi16(x, 8), _mm_slli_epi16(x, 8));
  x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 1, 2, 3));
  x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 2, 3));
  return reinterpret_cast<Bytes16>(_mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
#else
  return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
#endif
}

// The lanes of 16 letters that count as C or G, and as A, T or U, for the
// G+C count (either case).
[[gnu::always_inline]] inline Bytes16 gc_lanes_16(Bytes16 letters) {
  const Bytes16 lower = letters | 0x20;
  return reinterpret_cast<Bytes16>((lower == 'c') | (lower == 'g'));
}

[[gnu::always_inline]] inline Bytes16 at_lanes_16(Bytes16 letters) {
  const Bytes16 lower = letters | 0x20;
  return reinterpret_cast<Bytes16>((lower == 'a') | (lower == 't') | (lower == 'u'));
}

// The lanes of letters (either case) or '*', and of those only a protein
// uses (E F I J L O P Q Z and '*'), as protein_only_character tells them.
Bytes16 letter_lanes_16(Bytes16 v, Bytes16 lower) {
  return reinterpret_cast<Bytes16>(static_cast<Bytes16>(lower - 'a') < 26) |
         reinterpret_cast<Bytes16>(v == '*');
}
Bytes16 protein_lanes_16(Bytes16 v, Bytes16 lower) {
  Bytes16 lanes = reinterpret_cast<Bytes16>(v == '*');
  for (const unsigned char letter : {'e', 'f', 'i', 'j', 'l', 'o', 'p', 'q', 'z'}) {
    lanes |= reinterpret_cast<Bytes16>(lower == letter);
  }
  return lanes;
}

// Whether the 16-letter forms give what the plain tables give, for every
// byte: if the room's letter rules ever change, the plain kernels serve.
bool blocks_agree() {
  const char* const complement_of = complements();
  const uint8_t* const kinds = gc_kinds();
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    Bytes16 v;
    for (int i = 0; i < 16; ++i) v[i] = byte;
    Bytes16 others{};
    const Bytes16 complemented = complements_16(v, others);
    if (!any_lane(others) && static_cast<char>(complemented[0]) != complement_of[byte]) {
      return false;
    }
    if ((gc_lanes_16(v)[0] != 0) != (kinds[byte] == 1)) return false;
    if ((at_lanes_16(v)[0] != 0) != (kinds[byte] == 2)) return false;
    AlphabetCount one;
    kPlainLetterKernels.count_alphabet(&byte, 1, one);
    if ((letter_lanes_16(v, v | 0x20)[0] != 0) != (one.letters == 1)) return false;
    if ((protein_lanes_16(v, v | 0x20)[0] != 0) != (one.protein_only == 1)) return false;
  }
  return true;
}

void count_gc_blocks(const char* letters, int64_t n, GcCounts& counts) {
  int64_t i = 0;
  // Lane counters of at most 255 blocks each, then added up.
  while (i + 16 <= n) {
    Bytes16 gc_count{};
    Bytes16 at_count{};
    for (int block = 0; block < 255 && i + 16 <= n; ++block, i += 16) {
      const Bytes16 v = load16(letters + i);
      gc_count -= gc_lanes_16(v);  // a lane that holds is 0xFF, -1
      at_count -= at_lanes_16(v);
    }
    for (int lane = 0; lane < 16; ++lane) {
      counts.gc += gc_count[lane];
      counts.at += at_count[lane];
    }
  }
  kPlainLetterKernels.count_gc(letters + i, n - i, counts);
}

void count_alphabet_blocks(const unsigned char* bytes, int64_t n, AlphabetCount& counts) {
  int64_t i = 0;
  int64_t nucleotide_blocks = 0;
  // Lane counters of at most 255 blocks each, then added up. A block of
  // A, C, G and T alone, the common case, only counts 16 letters.
  while (i + 16 <= n) {
    Bytes16 letters{};
    Bytes16 protein{};
    for (int block = 0; block < 255 && i + 16 <= n; ++block, i += 16) {
      const Bytes16 v = load16(reinterpret_cast<const char*>(bytes + i));
      const Bytes16 lower = v | 0x20;
      const Bytes16 acgt = reinterpret_cast<Bytes16>((lower == 'a') | (lower == 'c') |
                                                     (lower == 'g') | (lower == 't'));
      if (!any_lane(~acgt)) {
        ++nucleotide_blocks;
        continue;
      }
      letters -= letter_lanes_16(v, lower);  // a lane that holds is 0xFF, -1
      protein -= protein_lanes_16(v, lower);
    }
    for (int lane = 0; lane < 16; ++lane) {
      counts.letters += letters[lane];
      counts.protein_only += protein[lane];
    }
  }
  counts.letters += 16 * nucleotide_blocks;
  kPlainLetterKernels.count_alphabet(bytes + i, n - i, counts);
}

bool reverse_complement_slice_blocks(const char* letters, int64_t n, char* se, int64_t from,
                                     int64_t to) {
  bool blank = false;
  int64_t p = from;
  for (; p + 15 <= to; p += 16) {
    // Positions p .. p + 15 are letters n - p down to n - p - 15.
    const Bytes16 v = load16(letters + (n - p - 15));
    Bytes16 others{};
    const Bytes16 flipped = reversed_16(complements_16(v, others));
    if (any_lane(others)) {
      blank = kPlainLetterKernels.reverse_complement_slice(letters, n, se, p, p + 15) || blank;
      continue;
    }
    store16(se + p, flipped);
  }
  return kPlainLetterKernels.reverse_complement_slice(letters, n, se, p, to) || blank;
}

void flip_pairs_blocks(char* se, int64_t n, int64_t from, int64_t to) {
  int64_t p = from;
  // Block p..p + 15 trades with its mirror q..q + 15 while the two are
  // apart.
  for (; p + 15 <= to && p + 15 < n - 14 - p; p += 16) {
    const int64_t q = n - 14 - p;
    const Bytes16 front = load16(se + p);
    const Bytes16 back = load16(se + q);
    Bytes16 others{};
    const Bytes16 new_front = reversed_16(complements_16(back, others));
    const Bytes16 new_back = reversed_16(complements_16(front, others));
    if (any_lane(others)) {
      kPlainLetterKernels.flip_pairs(se, n, p, p + 15);
      continue;
    }
    store16(se + p, new_front);
    store16(se + q, new_back);
  }
  kPlainLetterKernels.flip_pairs(se, n, p, to);
}

const LetterKernels kBlockLetterKernels = {"blocks", reverse_complement_slice_blocks,
                                           flip_pairs_blocks, count_gc_blocks,
                                           count_alphabet_blocks};

}  // namespace

const LetterKernels* block_letter_kernels() {
  static const bool agree = blocks_agree();
  return agree ? &kBlockLetterKernels : nullptr;
}

const LetterKernels* avx2_letter_kernels() {
  static const LetterKernels kernels = {"blocks, avx2 alphabet", reverse_complement_slice_blocks,
                                        flip_pairs_blocks, count_gc_blocks,
                                        avx2_alphabet_counter()};
  return block_letter_kernels() != nullptr && kernels.count_alphabet != nullptr ? &kernels
                                                                                : nullptr;
}

}  // namespace quvel::sequence_detail
