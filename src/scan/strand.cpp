#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "scan/scan.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Fewer letters than this per part cost more in handing them out than they save.
constexpr int64_t kMinLettersPerPart = 1 << 18;

// A letter's complement and the codes of both, by the sequence room's rules.
struct LetterTables {
  std::array<char, 256> complement{};
  std::array<uint8_t, 256> code{};
  std::array<uint8_t, 256> complement_code{};
};

const LetterTables& letter_tables() {
  static const LetterTables tables = [] {
    LetterTables t;
    for (int c = 0; c < 256; ++c) {
      t.complement[c] = complement(static_cast<char>(c));
      t.code[c] = nucleotide_code(static_cast<unsigned char>(c));
      t.complement_code[c] = nucleotide_code(static_cast<unsigned char>(t.complement[c]));
    }
    return t;
  }();
  return tables;
}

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

Sequence plus_strand(std::string letters, Workers& workers) {
  const auto n = static_cast<int64_t>(letters.size());
  if (n > std::numeric_limits<int32_t>::max()) return appended(letters);  // throws
  const std::size_t size = static_cast<std::size_t>(n) + 1 + kSequencePad;
  Sequence sequence;
  // The codes' table is the one fresh table: it is zeroed (and its pages
  // mapped) beside the shift of the letters.
  workers.run(2, [&](int table) {
    if (table == 0) {
      letters.reserve(size);
      letters.insert(letters.begin(), '\0');
      letters.resize(size, '\0');
      sequence.se = std::move(letters);
    } else {
      sequence.seq.resize(size);
    }
  });
  const LetterTables& tables = letter_tables();
  const int parts = part_count(workers, n, kMinLettersPerPart);
  std::vector<char> blanks(static_cast<std::size_t>(parts), 0);
  const char* const se = sequence.se.data();
  uint8_t* const codes = sequence.seq.data();
  workers.run(parts, [&](int part) {
    bool blank = false;
    for (int64_t p = 1 + n * part / parts; p <= n * (part + 1) / parts; ++p) {
      const auto c = static_cast<unsigned char>(se[p]);
      codes[p] = tables.code[c];
      blank |= c == ' ';
    }
    blanks[static_cast<std::size_t>(part)] = blank;
  });
  // A blank is no position: such letters (never a FASTA record's) are taken
  // the plain way.
  if (std::find(blanks.begin(), blanks.end(), 1) != blanks.end()) {
    return appended(std::string_view(sequence.se).substr(1, static_cast<std::size_t>(n)));
  }
  sequence.lseq = static_cast<int32_t>(n);
  return sequence;
}

void flip_strand(Sequence& sequence, Workers& workers) {
  const int64_t n = sequence.lseq;
  const LetterTables& tables = letter_tables();
  char* const se = sequence.se.data();
  uint8_t* const codes = sequence.seq.data();
  // Positions p and n + 1 - p trade places, for p up to the middle one (of
  // an odd count, which stays and is complemented on its own).
  const int64_t pairs = (n + 1) / 2;
  const int parts = part_count(workers, pairs, kMinLettersPerPart / 2);
  workers.run(parts, [&](int part) {
    for (int64_t p = 1 + pairs * part / parts; p <= pairs * (part + 1) / parts; ++p) {
      const int64_t q = n + 1 - p;
      const auto a = static_cast<unsigned char>(se[p]);
      const auto b = static_cast<unsigned char>(se[q]);
      se[p] = tables.complement[b];
      codes[p] = tables.complement_code[b];
      se[q] = tables.complement[a];
      codes[q] = tables.complement_code[a];
    }
  });
}

std::vector<Prediction> scan_strand(const Model& model, const Sequence& sequence, Strand strand,
                                    const ScanSettings& settings, Workers& workers) {
  const Predictions found = predict(model, sequence, settings, workers);
  return strand_predictions(model, sequence, found, strand, sequence.lseq, 0);
}

std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings, Workers& workers) {
  Sequence sequence = plus_strand(std::string(letters), workers);
  if (strand == Strand::minus) flip_strand(sequence, workers);
  return scan_strand(model, sequence, strand, settings, workers);
}

std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings) {
  Workers one;
  return scan_strand(model, letters, strand, settings, one);
}

}  // namespace quvel::scan
