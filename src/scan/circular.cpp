// A circular record (a chromosome, a plasmid): the strand is searched with
// its first letters appended once more, so that the windows that start near
// its end and run across the origin are scored like any other, and the
// thinning measures distances around the circle.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include "scan/scan.h"
#include "search/geometry.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Letters read past the last window start: the window itself and the sites
// listed for its transcription start, which may start kNearAfter after it.
constexpr int64_t kReachPastStart = kStartOffset + kNearAfter + kSiteLength - 1;

// `letters` followed by its first kReachPastStart letters, taken round and
// round for a record shorter than that.
std::string wrapped(std::string letters) {
  const std::size_t length = letters.size();
  letters.reserve(length + kReachPastStart);
  for (int64_t k = 0; k < kReachPastStart; ++k) {
    letters.push_back(letters[static_cast<std::size_t>(k) % length]);
  }
  return letters;
}

// ranksup's order and rule, with distances taken around a circle of
// `length` positions.
std::vector<Candidate> rank_and_thin_on_circle(std::vector<Candidate> candidates,
                                               int32_t min_distance, int64_t length) {
  std::vector<Candidate> sorted = exchange_order(std::move(candidates));
  if (min_distance <= 0) return sorted;
  auto on_circle = [&](int64_t idp) { return (idp - 1) % length + 1; };
  auto near = [&](int64_t a, int64_t b) {
    const int64_t d = a > b ? a - b : b - a;
    return std::min(d, length - d) < min_distance;
  };
  // Retained candidates are min_distance or more apart, so only the nearest
  // retained one on each side can be too near.
  std::set<int64_t> retained;
  std::vector<Candidate> kept;
  for (const Candidate& candidate : sorted) {
    const int64_t p = on_circle(candidate.idp);
    if (!retained.empty()) {
      auto after = retained.lower_bound(p);
      const int64_t next = after == retained.end() ? *retained.begin() : *after;
      const int64_t previous = after == retained.begin() ? *retained.rbegin() : *std::prev(after);
      if (near(p, next) || near(p, previous)) continue;
    }
    retained.insert(p);
    kept.push_back(candidate);
  }
  return kept;
}

// A span of the wrapped strand brought back onto the circle: its start in
// 1..length, its end start + width - 1 (past the length across the origin).
void onto_circle(int64_t& start, int64_t& end, int64_t length) {
  const int64_t width = end - start + 1;
  start = ((start - 1) % length + length) % length + 1;
  end = start + width - 1;
}

}  // namespace

std::vector<Prediction> scan_circular_strand(const Model& model, const ModelTables& model_tables,
                                             std::string_view letters, Strand strand,
                                             const ScanSettings& settings, Workers& workers) {
  const auto length = static_cast<int64_t>(letters.size());
  Sequence sequence;
  append_letters(sequence, wrapped(strand == Strand::plus ? std::string(letters)
                                                          : reverse_complement(letters, workers)));
  const SearchSettings search{settings.threshold, settings.min_distance};
  const SearchTables tables = search_tables(model, model_tables, sequence);
  std::vector<Candidate> candidates =
      score_windows(model, sequence, tables, settings.threshold, workers);
  // Windows that start past the record's end are those that start at its
  // beginning, already scored.
  std::erase_if(candidates, [&](const Candidate& c) { return c.idp - kStartOffset > length; });
  const std::vector<Candidate> ranked =
      rank_and_thin_on_circle(std::move(candidates), settings.min_distance, length);
  const Predictions found = describe(model, tables, ranked, search, workers);

  // Coordinates on the wrapped strand (minus: mapped as if the record were
  // longer) are brought back onto the circle.
  std::vector<Prediction> predictions =
      strand_predictions(model, sequence, found, strand, length, 0);
  for (Prediction& p : predictions) {
    int64_t position_end = p.position;
    onto_circle(p.position, position_end, length);
    onto_circle(p.start, p.end, length);
    onto_circle(p.box10.start, p.box10.end, length);
    onto_circle(p.box35.start, p.box35.end, length);
    for (NearSite& site : p.sites) onto_circle(site.start, site.end, length);
  }
  return predictions;
}

}  // namespace quvel::scan
