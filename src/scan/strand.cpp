#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/scan.h"
#include "scan/significance.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Fewer letters than this per part cost more in handing them out than they save.
constexpr int64_t kMinLettersPerPart = 1 << 18;

// A letter's complement, by the sequence room's rules.
const std::array<char, 256>& complements() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = complement(static_cast<char>(c));
    return t;
  }();
  return table;
}

Sequence appended(std::string_view letters) {
  Sequence sequence;
  append_letters(sequence, letters);
  return sequence;
}

// Sixteen letters at a time, with the compiler's generic vectors: the same
// code on every target, SIMD where the machine has it.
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

// Whether the 16-letter forms give what the sequence room's own functions
// give, for every byte: if that room's rules ever change, the letters are
// taken one at a time by its tables instead.
// The lanes of 16 letters that count as C or G, and as A, T or U, for the
// GC class (either case).
[[gnu::always_inline]] inline Bytes16 gc_lanes_16(Bytes16 letters) {
  const Bytes16 lower = letters | 0x20;
  return reinterpret_cast<Bytes16>((lower == 'c') | (lower == 'g'));
}

[[gnu::always_inline]] inline Bytes16 at_lanes_16(Bytes16 letters) {
  const Bytes16 lower = letters | 0x20;
  return reinterpret_cast<Bytes16>((lower == 'a') | (lower == 't') | (lower == 'u'));
}

// What a letter is to the GC class: 1 C or G, 2 A, T or U, 0 neither; by
// gc_class itself, one letter at a time.
const std::array<uint8_t, 256>& gc_kinds() {
  static const auto kinds = [] {
    std::array<uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c) {
      const char letter = static_cast<char>(c);
      const int gc = gc_class(std::string_view(&letter, 1));
      k[c] = gc == 100 ? 1 : gc == 0 ? 2 : 0;
    }
    return k;
  }();
  return kinds;
}

bool blocks_agree() {
  const std::array<uint8_t, 256>& kinds = gc_kinds();
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    Bytes16 v;
    for (int i = 0; i < 16; ++i) v[i] = byte;
    Bytes16 others{};
    const Bytes16 complemented = complements_16(v, others);
    if (!any_lane(others) && static_cast<char>(complemented[0]) != complement(static_cast<char>(byte))) return false;
    if ((gc_lanes_16(v)[0] != 0) != (kinds[byte] == 1)) return false;
    if ((at_lanes_16(v)[0] != 0) != (kinds[byte] == 2)) return false;
  }
  return true;
}

bool use_blocks() {
  static const bool agree = blocks_agree();
  return agree;
}

// Counts of letters[from..to - 1] for the GC class: C or G, and A, T or U.
void count_gc(const char* letters, int64_t from, int64_t to, int64_t& gc, int64_t& at) {
  int64_t i = from;
  if (use_blocks()) {
    // Lane counters of at most 255 blocks each, then added up.
    while (i + 16 <= to) {
      Bytes16 gc_count{};
      Bytes16 at_count{};
      for (int block = 0; block < 255 && i + 16 <= to; ++block, i += 16) {
        const Bytes16 v = load16(letters + i);
        gc_count -= gc_lanes_16(v);  // a lane that holds is 0xFF, -1
        at_count -= at_lanes_16(v);
      }
      for (int lane = 0; lane < 16; ++lane) {
        gc += gc_count[lane];
        at += at_count[lane];
      }
    }
  }
  const std::array<uint8_t, 256>& kinds = gc_kinds();
  for (; i < to; ++i) {
    const uint8_t kind = kinds[static_cast<unsigned char>(letters[i])];
    gc += kind == 1;
    at += kind == 2;
  }
}

// Positions from..to of the minus strand of letters[0..n): position p is
// the complement of letter n - p. True when a blank is among them.
bool minus_positions(const char* letters, int64_t n, char* se, int64_t from, int64_t to) {
  const std::array<char, 256>& complement_of = complements();
  bool blank = false;
  auto one = [&](int64_t p) {
    const auto c = static_cast<unsigned char>(letters[n - p]);
    se[p] = complement_of[c];
    blank = blank || c == ' ';
  };
  int64_t p = from;
  if (use_blocks()) {
    for (; p + 15 <= to; p += 16) {
      // Positions p .. p + 15 are letters n - p down to n - p - 15.
      const Bytes16 v = load16(letters + (n - p - 15));
      Bytes16 others{};
      const Bytes16 flipped = reversed_16(complements_16(v, others));
      if (any_lane(others)) {
        for (int64_t k = p; k < p + 16; ++k) one(k);
        continue;
      }
      store16(se + p, flipped);
    }
  }
  for (; p <= to; ++p) one(p);
  return blank;
}

// Positions p and n + 1 - p, for p = from..to (at most the middle one),
// reversed and complemented in place.
void flip_pairs(char* se, int64_t n, int64_t from, int64_t to) {
  const std::array<char, 256>& complement_of = complements();
  auto flip_one = [&](int64_t p) {
    const int64_t q = n + 1 - p;
    const auto a = static_cast<unsigned char>(se[p]);
    const auto b = static_cast<unsigned char>(se[q]);
    se[p] = complement_of[b];
    se[q] = complement_of[a];
  };
  int64_t p = from;
  if (use_blocks()) {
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
        for (int64_t k = p; k < p + 16; ++k) flip_one(k);
        continue;
      }
      store16(se + p, new_front);
      store16(se + q, new_back);
    }
  }
  for (; p <= to; ++p) flip_one(p);
}

}  // namespace

Span forward_span(int64_t record_length, int64_t b, int64_t length) {
  return {record_length - b - length + 2, record_length - b + 1};
}

void check_model(const Model& model, const std::string& where) {
  auto bad = [&](const std::string& what) { throw ScanError("bad model in '" + where + "': " + what); };
  if (const std::string problem = limits_problem(model); !problem.empty()) bad(problem);
  // The boxes are reported with their letters (and as BED blocks).
  if (model.lm[1] < 1) bad("five.mat: the -10 box matrix has no column");
  if (model.lm[1] > 10) bad("five.mat: the -10 box matrix has more than 10 columns");
  if (model.lm[2] < 1) bad("five.mat: the -35 box matrix has no column");
}

std::vector<Prediction> strand_predictions(const Model& model, const Sequence& sequence,
                                           const Predictions& found, Strand strand,
                                           int64_t strand_length, int64_t offset) {
  // Spans on the strand scanned, turned into forward coordinates.
  auto span = [&](int64_t b, int64_t width) {
    const int64_t q = b + offset;
    return strand == Strand::plus ? Span{q, q + width - 1} : forward_span(strand_length, q, width);
  };
  auto box = [&](const PromoterBox& hit) {
    FoundBox out;
    const Span s = span(hit.pos, hit.width);
    out.start = s.start;
    out.end = s.end;
    out.letters = box_letters(sequence, hit);
    out.score = hit.score;
    return out;
  };

  std::vector<Prediction> predictions;
  predictions.reserve(found.promoters.size());
  for (const Promoter& promoter : found.promoters) {
    Prediction prediction;
    prediction.strand = strand;
    prediction.rank = promoter.rank;
    prediction.value = promoter.value;
    prediction.position = span(promoter.idp, 1).start;
    const Span window = span(promoter.idp - kStartOffset, kWindow);
    prediction.start = window.start;
    prediction.end = window.end;
    prediction.box10 = box(promoter.box10);
    prediction.box35 = box(promoter.box35);
    for (const NearbySite& nearby : found.sites_of(promoter)) {
      const Site& site = model.sites[static_cast<std::size_t>(nearby.entry - 1)];
      NearSite near;
      const Span s = span(nearby.pos, kSiteLength);
      near.start = s.start;
      near.end = s.end;
      near.entry = nearby.entry;
      near.name = site.sname;
      near.text = site.sseq;
      near.score = site.sscore;
      prediction.sites.push_back(std::move(near));
    }
    predictions.push_back(std::move(prediction));
  }
  return predictions;
}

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

Sequence plus_strand(std::string_view letters, Workers& workers, Sequence room) {
  const auto n = static_cast<int64_t>(letters.size());
  if (n > std::numeric_limits<int32_t>::max()) return appended(letters);  // throws
  Sequence sequence = std::move(room);
  // The table is written once, in parts (which also map any pages not
  // mapped yet side by side).
  size_for_positions(sequence, static_cast<std::size_t>(n));
  char* const se = sequence.se.data();
  const int parts = part_count(workers, n, kMinLettersPerPart);
  std::vector<char> blanks(static_cast<std::size_t>(parts), 0);
  workers.run(parts, [&](int part) {
    const int64_t from = n * part / parts;
    const int64_t to = n * (part + 1) / parts;
    const auto count = static_cast<std::size_t>(to - from);
    blanks[static_cast<std::size_t>(part)] =
        copy_letters(letters.data() + from, count, se + 1 + from) != count;
  });
  // A blank is no position: such letters (never a FASTA record's) are taken
  // the plain way.
  if (std::find(blanks.begin(), blanks.end(), 1) != blanks.end()) return appended(letters);
  sequence.lseq = static_cast<int32_t>(n);
  return sequence;
}

void flip_strand(Sequence& sequence, Workers& workers) {
  const int64_t n = sequence.lseq;
  char* const se = sequence.se.data();
  // Positions p and n + 1 - p trade places, for p up to the middle one (of
  // an odd count, which stays and is complemented on its own).
  const int64_t pairs = (n + 1) / 2;
  const int parts = part_count(workers, pairs, kMinLettersPerPart / 2);
  workers.run(parts, [&](int part) {
    flip_pairs(se, n, 1 + pairs * part / parts, pairs * (part + 1) / parts);
  });
}

namespace {

// What forming the strands from one piece of a record found.
struct PieceCounts {
  int64_t gc = 0;
  int64_t at = 0;
  bool blank = false;
};

// Positions of the strands of a record of n letters formed from `count` of
// its letters, its letters first .. first + count - 1: on the plus strand
// positions first + 1 .., on the minus strand (reversed and complemented)
// positions n - first - count + 1 .. n - first.
void form_piece(const char* letters, int64_t count, int64_t first, int64_t n,
                const std::vector<Strand>& strands, std::vector<Sequence>& sequences,
                PieceCounts& counts) {
  for (std::size_t s = 0; s < strands.size(); ++s) {
    char* const se = sequences[s].se.data();
    if (strands[s] == Strand::plus) {
      const auto size = static_cast<std::size_t>(count);
      counts.blank = copy_letters(letters, size, se + 1 + first) != size || counts.blank;
    } else {
      // Position p of the piece's own minus strand is position
      // p + n - first - count of the record's.
      const int64_t shift = n - first - count;
      counts.blank = minus_positions(letters, count, se + shift, 1, count) || counts.blank;
    }
  }
  count_gc(letters, 0, count, counts.gc, counts.at);
}

// Sizes the table of each strand for n positions, in the rooms given.
std::vector<Sequence> sized_tables(int64_t n, std::size_t count, std::vector<Sequence> rooms) {
  rooms.resize(count);
  std::vector<Sequence> sequences;
  for (std::size_t s = 0; s < count; ++s) {
    // Every position is written by the pieces.
    size_for_positions(sequences.emplace_back(std::move(rooms[s])), static_cast<std::size_t>(n));
  }
  return sequences;
}

// The strands and the class of the pieces' counts; false when a blank,
// which is no position, was among the letters.
bool finish_strands(RecordStrands& formed, const std::vector<PieceCounts>& counts, int64_t n) {
  int64_t gc = 0;
  int64_t at = 0;
  for (const PieceCounts& piece : counts) {
    if (piece.blank) return false;
    gc += piece.gc;
    at += piece.at;
  }
  for (Sequence& sequence : formed.sequences) sequence.lseq = static_cast<int32_t>(n);
  formed.gc = gc_class_of_counts(gc, at);
  return true;
}

}  // namespace

RecordStrands form_strands(std::string_view letters, const std::vector<Strand>& strands,
                           Workers& workers, std::vector<Sequence> rooms) {
  const auto n = static_cast<int64_t>(letters.size());
  RecordStrands formed;
  auto plain = [&] {
    formed.sequences.clear();
    for (const Strand strand : strands) {
      formed.sequences.push_back(strand == Strand::plus ? appended(letters)
                                                        : appended(reverse_complement(letters)));
    }
    formed.gc = gc_class(letters);
    return std::move(formed);
  };
  if (n > std::numeric_limits<int32_t>::max()) return plain();  // throws
  formed.sequences = sized_tables(n, strands.size(), std::move(rooms));
  const int parts = part_count(workers, n, kMinLettersPerPart);
  std::vector<PieceCounts> counts(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const int64_t from = n * part / parts;
    const int64_t to = n * (part + 1) / parts;
    form_piece(letters.data() + from, to - from, from, n, strands, formed.sequences,
               counts[static_cast<std::size_t>(part)]);
  });
  // A blank is no position: such letters (never a FASTA record's) are taken
  // the plain way.
  if (!finish_strands(formed, counts, n)) return plain();
  return formed;
}

RecordStrands form_strands(const RecordText& text, const std::vector<Strand>& strands,
                           Workers& workers, std::vector<Sequence> rooms) {
  const int64_t n = text.length;
  auto from_letters = [&] {
    std::string letters;
    text.letters_into(letters);
    return form_strands(letters, strands, workers);
  };
  if (n > std::numeric_limits<int32_t>::max()) return from_letters();
  RecordStrands formed;
  formed.sequences = sized_tables(n, strands.size(), std::move(rooms));
  // A part for each piece the reader packed.
  std::vector<PieceCounts> counts(text.pieces.size());
  workers.run(static_cast<int>(text.pieces.size()), [&](int part) {
    const RecordText::Piece& piece = text.pieces[static_cast<std::size_t>(part)];
    form_piece(piece.letters, piece.count, piece.first, n, strands, formed.sequences,
               counts[static_cast<std::size_t>(part)]);
  });
  if (!finish_strands(formed, counts, n)) return from_letters();
  return formed;
}

std::vector<Prediction> scan_strand(const Model& model, const ModelTables& tables,
                                    const Sequence& sequence, Strand strand,
                                    const ScanSettings& settings, Workers& workers) {
  const Predictions found = predict(model, tables, sequence, settings, workers);
  return strand_predictions(model, sequence, found, strand, sequence.lseq, 0);
}

std::vector<Prediction> scan_strand(const Model& model, const ModelTables& tables,
                                    std::string_view letters, Strand strand,
                                    const ScanSettings& settings, Workers& workers) {
  Sequence sequence = plus_strand(letters, workers);
  if (strand == Strand::minus) flip_strand(sequence, workers);
  return scan_strand(model, tables, sequence, strand, settings, workers);
}

std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings) {
  Workers one;
  return scan_strand(model, model_tables(model), letters, strand, settings, one);
}

}  // namespace quvel::scan
