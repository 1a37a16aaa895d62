// The gene and annotation readers on arbitrary bytes, then gene mode and
// the annotation on what they read, checked for meaning, not only for
// crashes.
//
// An input is three bytes of choices followed by the gene file:
//   0    bits 0-6: the record's length, 100 + 40 * value letters; bit 7:
//        the record is circular
//   1    the region's upstream positions, 4 * value
//   2    the region's downstream positions, value
// The record is named "r" (other names in the file are other records) and
// its letters are seeded random ones. A file is either refused with a
// ScanError or read; what is read must hold: every feature a span in
// 1..kMaxRecordLength covering its parts; genes placed on the record lie in
// it (ending past it only on a circle, and never longer than it); each
// gene's promoter, when found, starts inside the gene's region along its
// strand, carries the value of that window, fp_per_10kb > 0 and p_region
// in (0, 1], and is the same on 1 and 3 threads; the annotation's next
// gene of a position is the nearest gene start downstream on its strand.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scan/annotation.h"
#include "scan/genes.h"
#include "scan/scan.h"
#include "scan/significance.h"
#include "search/geometry.h"
#include "search/search.h"
#include "sequence/sequence.h"
#include "test_model.h"

namespace quvel::fuzz {
namespace {

using scan::Annotation;
using scan::FeatureFile;
using scan::Gene;
using scan::GeneChoice;
using scan::GenePromoter;
using scan::GeneRegion;
using scan::NullCurve;
using scan::ScanError;
using scan::Strand;
using scan::TailCount;

constexpr std::size_t kChoiceBytes = 3;
constexpr int64_t kNullLetters = 200'000;
constexpr int64_t kNullBlock = 350;

const ModelTables& tables() {
  static const ModelTables t = model_tables(test_model());
  return t;
}

// A null of the test model: the windows of seeded random letters, thinned
// as the search thins them, and the best of each block of kNullBlock.
const NullCurve& null_curve() {
  static const NullCurve curve = [] {
    Sequence sequence;
    append_letters(sequence, scan::random_letters(50, 17, kNullLetters));
    const SearchTables search = search_tables(test_model(), tables(), sequence);
    std::vector<Candidate> windows = score_windows(
        test_model(), sequence, search, -std::numeric_limits<float>::infinity(), one_thread());
    NullCurve c;
    c.letters = kNullLetters;
    c.block_windows = kNullBlock;
    std::vector<float> best;
    for (const Candidate& w : windows) {
      const auto block = static_cast<std::size_t>((w.idp - kStartOffset - 1) / kNullBlock);
      if (block >= best.size()) best.resize(block + 1, -std::numeric_limits<float>::infinity());
      best[block] = std::max(best[block], w.dfn);
    }
    best.pop_back();  // the last block is not whole
    c.blocks = static_cast<int64_t>(best.size());
    float floor = std::numeric_limits<float>::infinity();
    for (const float v : best) floor = std::min(floor, v);
    c.block_best = TailCount(best, floor);
    std::vector<float> predicted;
    float least = std::numeric_limits<float>::infinity();
    for (const Candidate& w : ranksup(std::move(windows), 300)) {
      predicted.push_back(w.dfn);
      least = std::min(least, w.dfn);
    }
    c.predictions = TailCount(predicted, least);
    return c;
  }();
  return curve;
}

const std::string& record_letters(int64_t length) {
  static std::string letters = scan::random_letters(45, 5, 100 + 40 * 127);
  static std::string piece;
  piece = letters.substr(0, static_cast<std::size_t>(length));
  return piece;
}

void check_feature(const Gene& g) {
  QUVEL_FUZZ_CHECK(g.start >= 1 && g.start <= g.end && g.end <= scan::kMaxRecordLength);
  QUVEL_FUZZ_CHECK(!g.parts.empty() && g.line >= 1);
  for (const scan::FeaturePart& p : g.parts) {
    QUVEL_FUZZ_CHECK(p.start >= g.start && p.end <= g.end && p.start <= p.end);
    QUVEL_FUZZ_CHECK(p.line >= g.line);
  }
  QUVEL_FUZZ_CHECK(!g.id.empty());
}

// Along a strand of `length` letters, forward position -> strand position.
int64_t along(Strand strand, int64_t forward, int64_t length) {
  return strand == Strand::plus ? forward : length - forward + 1;
}

std::vector<GenePromoter> promoters_on(const std::string& letters,
                                       const std::vector<const Gene*>& genes,
                                       const GeneRegion& region, int threads) {
  Workers workers(threads);
  return scan::gene_promoters(test_model(), tables(), letters, genes, region, null_curve(),
                              workers);
}

void check_promoters(const std::vector<Gene>& placed, const std::string& letters,
                     const GeneRegion& region) {
  std::vector<const Gene*> genes;
  for (const Gene& g : placed) genes.push_back(&g);
  const std::vector<GenePromoter> one = promoters_on(letters, genes, region, 1);
  const std::vector<GenePromoter> three = promoters_on(letters, genes, region, 3);
  QUVEL_FUZZ_CHECK(one.size() == genes.size() && three.size() == genes.size());
  const auto length = static_cast<int64_t>(letters.size());
  for (std::size_t i = 0; i < genes.size(); ++i) {
    const Gene& g = *genes[i];
    const GenePromoter& a = one[i];
    const GenePromoter& b = three[i];
    QUVEL_FUZZ_CHECK(a.gene == &g && b.gene == &g);
    QUVEL_FUZZ_CHECK(a.found == b.found);
    if (!a.found) continue;
    QUVEL_FUZZ_CHECK(a.prediction.position == b.prediction.position);
    QUVEL_FUZZ_CHECK(a.prediction.value == b.prediction.value);
    QUVEL_FUZZ_CHECK(a.distance == b.distance && a.windows == b.windows);
    QUVEL_FUZZ_CHECK(a.p_region == b.p_region &&
                     a.prediction.fp_per_10kb == b.prediction.fp_per_10kb);
    QUVEL_FUZZ_CHECK(scan::tsv_window_fields(a.prediction) ==
                     scan::tsv_window_fields(b.prediction));
    // Inside the region, which holds at most one record length.
    QUVEL_FUZZ_CHECK(a.distance >= -region.upstream && a.distance < region.downstream);
    QUVEL_FUZZ_CHECK(a.windows >= 1 && a.windows <= region.windows() && a.windows <= length);
    QUVEL_FUZZ_CHECK(-a.distance <= length && a.distance < length);
    const int64_t first = along(g.strand, g.first(), length);
    const int64_t start = first + a.distance;  // along the strand
    QUVEL_FUZZ_CHECK(a.prediction.position >= 1 && a.prediction.position <= length);
    if (region.circular) {
      const int64_t on_circle = ((start - 1) % length + length) % length + 1;
      QUVEL_FUZZ_CHECK(along(g.strand, a.prediction.position, length) == on_circle);
    } else {
      QUVEL_FUZZ_CHECK(along(g.strand, a.prediction.position, length) == start);
      QUVEL_FUZZ_CHECK(start >= 1 + kStartOffset && start <= length - (kWindow - kStartOffset) + 1);
    }
    QUVEL_FUZZ_CHECK(a.prediction.fp_per_10kb > 0.0);
    QUVEL_FUZZ_CHECK(a.p_region > 0.0 && a.p_region <= 1.0);
  }
  // The formatted rows too.
  QUVEL_FUZZ_CHECK(
      scan::format_gene_record(scan::Format::tsv, "r", length, region.circular, one) ==
      scan::format_gene_record(scan::Format::tsv, "r", length, region.circular, three));
}

// The next gene start downstream of a position on its strand, by brute
// force: the least distance along the strand that is >= 0.
void check_annotation(const std::vector<Gene>& genes, int64_t length) {
  const Annotation annotation(genes);
  for (const Strand strand : {Strand::plus, Strand::minus}) {
    for (int64_t position = 1; position <= length; position += std::max<int64_t>(1, length / 37)) {
      const scan::GeneContext c = annotation.context("r", strand, position);
      int64_t nearest = -1;
      for (const Gene& g : genes) {
        if (g.record != "r" || g.strand != strand) continue;
        const int64_t d = strand == Strand::plus ? g.first() - position : position - g.first();
        if (d >= 0 && (nearest < 0 || d < nearest)) nearest = d;
      }
      QUVEL_FUZZ_CHECK((c.next != nullptr) == (nearest >= 0));
      if (c.next == nullptr) continue;
      QUVEL_FUZZ_CHECK(c.next->record == "r" && c.next->strand == strand);
      QUVEL_FUZZ_CHECK(c.distance == nearest);
    }
  }
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  if (size < kChoiceBytes) return 0;
  const int64_t length = 100 + 40 * int64_t{data[0] & 127};
  GeneRegion region;
  region.circular = (data[0] & 128) != 0;
  region.upstream = 4 * int64_t{data[1]};
  region.downstream = data[2];
  if (region.windows() == 0) region.downstream = 1;
  const MemFile file(data + kChoiceBytes, size - kChoiceBytes);

  FeatureFile features;
  try {
    features = scan::read_feature_file(file.path());
  } catch (const ScanError& e) {
    QUVEL_FUZZ_CHECK(std::string(e.what()).rfind(file.path() + ":", 0) == 0 ||
                     std::string(e.what()).find(file.path()) != std::string::npos);
    return 0;
  }
  for (const Gene& g : features.features) check_feature(g);

  GeneChoice choice;
  try {
    choice = scan::choose_genes(features);
  } catch (const ScanError&) {
    return 0;
  }
  QUVEL_FUZZ_CHECK(!choice.genes.empty());
  std::vector<const Gene*> on_record;
  for (const Gene& g : choice.genes) {
    QUVEL_FUZZ_CHECK(g.stranded);
    if (features.gff3) QUVEL_FUZZ_CHECK(g.type == "gene" || g.type == "CDS");
    if (g.record == "r") on_record.push_back(&g);
  }
  if (on_record.empty()) return 0;

  std::vector<Gene> placed;
  try {
    placed = scan::place_on_record(on_record, length, region.circular, choice.shown);
  } catch (const ScanError&) {
    return 0;
  }
  QUVEL_FUZZ_CHECK(placed.size() == on_record.size());
  for (const Gene& g : placed) {
    QUVEL_FUZZ_CHECK(g.start >= 1 && g.start <= length && g.end >= g.start);
    QUVEL_FUZZ_CHECK(g.end - g.start + 1 <= length);
    if (!region.circular) QUVEL_FUZZ_CHECK(g.end <= length);
  }
  const std::string letters = record_letters(length);
  check_promoters(placed, letters, region);
  if (!region.circular) check_annotation(placed, length);
  return 0;
}
