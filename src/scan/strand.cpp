#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "scan/scan.h"
#include "scan/significance.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Fewer letters than this per part cost more in handing them out than they save.
constexpr int64_t kMinLettersPerPart = 1 << 18;

Sequence appended(std::string_view letters) {
  Sequence sequence;
  append_letters(sequence, letters);
  return sequence;
}

}  // namespace

Span forward_span(int64_t record_length, int64_t b, int64_t length) {
  return {record_length - b - length + 2, record_length - b + 1};
}

void check_model(const Model& model, const std::string& where) {
  auto bad = [&](const std::string& what) {
    throw ScanError("bad model in '" + where + "': " + what);
  };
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
      counts.blank = reverse_complement_slice(letters, count, se + shift, 1, count) || counts.blank;
    }
  }
  const GcCounts letter_counts =
      count_gc(std::string_view(letters, static_cast<std::size_t>(count)));
  counts.gc += letter_counts.gc;
  counts.at += letter_counts.at;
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
