// Gene mode's scoring against the plain definition on random records: the
// best window of a region is the best of the whole strand's scan at no
// threshold among the windows that start in it, whether the region shares
// its scan with its neighbours, its best lies far below any threshold, or it
// goes round the origin.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "helpers.h"
#include "scan/genes.h"

namespace quvel::scan {
namespace {

// Every window of a strand, value by start (1-based), for a circular
// strand those that run round the origin too: the strand scanned with its
// first letters after its end, as far as a window and what it reads past
// its end reach.
std::vector<float> window_values(const Model& model, const std::string& strand, bool circular) {
  ScanSettings everything;
  everything.threshold = -std::numeric_limits<float>::infinity();
  everything.min_distance = 0;
  const std::string scanned = circular ? strand + strand.substr(0, 200) : strand;
  std::vector<float> values(strand.size() + 1, std::numeric_limits<float>::quiet_NaN());
  for (const Prediction& p : scan_strand(model, scanned, Strand::plus, everything)) {
    const int64_t start = p.position - kStartOffset;
    if (start <= static_cast<int64_t>(strand.size()))
      values[static_cast<std::size_t>(start)] = p.value;
  }
  return values;
}

TEST(GeneScoring, EachRowIsTheBestWindowOfTheWholeStrandsScanInItsRegion) {
  const Model model = read_model(std::string(QUVEL_SOURCE_DIR) + "/data");
  const ModelTables tables = model_tables(model);
  std::mt19937 rng(9);
  for (const bool circular : {false, true}) {
    SCOPED_TRACE(circular ? "circular" : "linear");
    const int64_t L = 30'000;
    const std::string letters = scantest::random_dna(rng, static_cast<std::size_t>(L));
    // Genes close together (regions that overlap or nearly touch, so that
    // they share a scan) and far apart, on both strands, at both ends.
    std::vector<Gene> genes;
    for (int g = 0; g < 120; ++g) {
      const int64_t start = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(L - 10));
      const int64_t end = std::min(L, start + 200);
      genes.push_back({"g" + std::to_string(g), "r", rng() % 2 ? Strand::plus : Strand::minus,
                       start, end, g + 1});
    }
    genes.push_back({"first", "r", Strand::plus, 1, 100, 200});
    genes.push_back({"last", "r", Strand::minus, L - 100, L, 201});
    std::vector<const Gene*> list;
    for (const Gene& g : genes) list.push_back(&g);
    for (const GeneRegion region : {GeneRegion{300, 50, circular}, GeneRegion{40, 10, circular}}) {
      SCOPED_TRACE(region.upstream);
      Workers three(3);
      const std::vector<GenePromoter> rows =
          gene_promoters(model, tables, letters, list, region, NullCurve{}, three);
      ASSERT_EQ(rows.size(), genes.size());
      const std::vector<float> values[2] = {
          window_values(model, letters, circular),
          window_values(model, reverse_complement(letters), circular)};
      int below = 0;  // rows whose best lies below every threshold tried before the last
      for (std::size_t i = 0; i < genes.size(); ++i) {
        const Gene& g = genes[i];
        SCOPED_TRACE(g.id);
        const bool plus = g.strand == Strand::plus;
        const int64_t first = plus ? g.first() : L - g.first() + 1;
        int64_t lo = first - region.upstream;
        int64_t hi = first + region.downstream - 1;
        if (!circular) {
          lo = std::max<int64_t>(lo, 1);
          hi = std::min<int64_t>(hi, L - kWindow + 1 + kStartOffset);
        }
        int64_t best_start = 0;
        float best = 0;
        int64_t windows = 0;
        for (int64_t s = lo; s <= hi; ++s) {
          const int64_t window = ((s - kStartOffset - 1) % L + L) % L + 1;
          if (!circular && s - kStartOffset < 1) continue;
          const float v = values[plus ? 0 : 1][static_cast<std::size_t>(window)];
          ++windows;
          if (best_start == 0 || v > best) {
            best = v;
            best_start = s;
          }
        }
        ASSERT_EQ(rows[i].found, best_start != 0);
        if (best_start == 0) continue;
        EXPECT_EQ(rows[i].prediction.value, best);
        EXPECT_EQ(rows[i].distance, best_start - first);
        EXPECT_EQ(rows[i].windows, windows);
        below += best < -15.0f ? 1 : 0;
      }
      if (region.upstream == 40) {
        EXPECT_GT(below, 0);
      }
    }
  }
}

}  // namespace
}  // namespace quvel::scan
