// Complements of sequence letters, the reverse complement of a text (whole
// or in slices) and the G+C count, with their plain kernels.
#include <array>
#include <cstring>
#include <string>

#include "parallel/cpu.h"
#include "sequence/letter_kernels.h"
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

namespace sequence_detail {

const char* complements() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = complement(static_cast<char>(c));
    return t;
  }();
  return table.data();
}

const uint8_t* gc_kinds() {
  // Tables, not a switch: the letters of a genome defeat branch prediction.
  static const std::array<uint8_t, 256> kinds = [] {
    std::array<uint8_t, 256> k{};
    for (const unsigned char c : std::string_view("CGcg")) k[c] = 1;
    for (const unsigned char c : std::string_view("ATUatu")) k[c] = 2;
    return k;
  }();
  return kinds.data();
}

namespace {

bool reverse_complement_slice_plain(const char* letters, int64_t n, char* se, int64_t from,
                                    int64_t to) {
  const char* const complement_of = complements();
  bool blank = false;
  for (int64_t p = from; p <= to; ++p) {
    const auto c = static_cast<unsigned char>(letters[n - p]);
    se[p] = complement_of[c];
    blank = blank || c == ' ';
  }
  return blank;
}

void flip_pairs_plain(char* se, int64_t n, int64_t from, int64_t to) {
  const char* const complement_of = complements();
  for (int64_t p = from; p <= to; ++p) {
    const int64_t q = n + 1 - p;
    const auto a = static_cast<unsigned char>(se[p]);
    const auto b = static_cast<unsigned char>(se[q]);
    se[p] = complement_of[b];
    se[q] = complement_of[a];
  }
}

void count_gc_plain(const char* letters, int64_t n, GcCounts& counts) {
  const uint8_t* const kinds = gc_kinds();
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t kind = kinds[static_cast<unsigned char>(letters[i])];
    counts.gc += kind == 1;
    counts.at += kind == 2;
  }
}

void count_alphabet_plain(const unsigned char* bytes, int64_t n, AlphabetCount& counts) {
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    counts.letters += static_cast<unsigned char>((c | 0x20) - 'a') < 26 || c == '*';
    counts.protein_only += protein_only_character(c);
  }
}

}  // namespace

const LetterKernels kPlainLetterKernels = {"plain", reverse_complement_slice_plain,
                                           flip_pairs_plain, count_gc_plain, count_alphabet_plain};

const std::vector<const LetterKernels*>& letter_kernels() {
  // The block kernels need no instruction set beyond the base one.
  static const std::vector<const LetterKernels*> kernels = kernels_run_here<const LetterKernels*>(
      &kPlainLetterKernels,
      {{Isa::plain, block_letter_kernels()}, {Isa::avx2, avx2_letter_kernels()}});
  return kernels;
}

}  // namespace sequence_detail

namespace {

// Fewer letters than this per part cost more in handing them out than they save.
constexpr int64_t kMinLettersPerPart = 1 << 18;

const sequence_detail::LetterKernels& chosen_letter_kernels() {
  static const sequence_detail::LetterKernels* const chosen =
      sequence_detail::letter_kernels().back();
  return *chosen;
}

}  // namespace

std::string reverse_complement(std::string_view letters, Workers& workers) {
  const std::size_t n = letters.size();
  const int parts = part_count(workers, static_cast<int64_t>(n), kMinLettersPerPart);
  if (parts == 1) return reverse_complement(letters);
  std::string result(n, ' ');
  workers.run(parts, [&](int part) {
    const std::size_t from = n * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    const std::size_t to = n * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
    // Letters from..to - 1 land, reversed, at n - to .. n - from - 1.
    const std::string slice = reverse_complement(letters.substr(from, to - from));
    std::memcpy(result.data() + (n - to), slice.data(), slice.size());
  });
  return result;
}

bool reverse_complement_slice(const char* letters, int64_t n, char* se, int64_t from, int64_t to) {
  return chosen_letter_kernels().reverse_complement_slice(letters, n, se, from, to);
}

void flip_pairs(char* se, int64_t n, int64_t from, int64_t to) {
  chosen_letter_kernels().flip_pairs(se, n, from, to);
}

GcCounts count_gc(std::string_view letters) {
  GcCounts counts;
  chosen_letter_kernels().count_gc(letters.data(), static_cast<int64_t>(letters.size()), counts);
  return counts;
}

AlphabetCount count_alphabet(const unsigned char* from, const unsigned char* to) {
  AlphabetCount counts;
  chosen_letter_kernels().count_alphabet(from, to - from, counts);
  return counts;
}

int gc_class_of_counts(int64_t gc_letters, int64_t at_letters) {
  const int64_t total = gc_letters + at_letters;
  if (total == 0) return 50;
  return static_cast<int>((200 * gc_letters + total) / (2 * total));
}

int gc_class(std::string_view letters) {
  const GcCounts counts = count_gc(letters);
  return gc_class_of_counts(counts.gc, counts.at);
}

int gc_class(std::string_view letters, Workers& workers) {
  const auto n = static_cast<int64_t>(letters.size());
  const int parts = part_count(workers, n, kMinLettersPerPart);
  std::vector<GcCounts> counts(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const auto from = static_cast<std::size_t>(n * part / parts);
    const auto to = static_cast<std::size_t>(n * (part + 1) / parts);
    counts[static_cast<std::size_t>(part)] = count_gc(letters.substr(from, to - from));
  });
  GcCounts total;
  for (const GcCounts& c : counts) {
    total.gc += c.gc;
    total.at += c.at;
  }
  return gc_class_of_counts(total.gc, total.at);
}

}  // namespace quvel
