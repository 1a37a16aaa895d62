// The search as one call: the phases in their order and a table of the
// predicted promoters complete enough for any writer (quvel's report,
// quvel-scan's formats, the trainer's counts).
//
//   model_tables      what the model alone gives -> ModelTables (once a model)
//   search_tables     boxprof, findocc           -> SearchTables
//   score_windows     scanwin                    -> candidates in window order
//   ranksup                                      -> candidates in rank order
//   describe          boxes and nearby sites     -> Predictions
//
// One function a stage, each given the model's tables and the workers it
// uses; predict runs the last four. The lower stages are public for callers
// that need one part again and again (the trainer scores the same tables at
// many thresholds, or reads window features); none of them repeats the
// chain. A caller without a pool of its own passes one_thread().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "search/geometry.h"
#include "search/search.h"
#include "sequence/sequence.h"

namespace quvel {

struct SearchSettings {
  float threshold = kThreshold;
  int32_t min_distance = kMinDistance;
};

// A box of a predicted promoter: its first letter's position, its score and
// its width (lm of its matrix).
struct PromoterBox {
  int32_t pos = 0;
  int32_t score = kNoScore;
  int32_t width = 0;
};

// A known site near a predicted promoter: the site-list entry (1-based, so
// model.sites[entry - 1]) and the position of its first letter.
struct NearbySite {
  int32_t entry = 0;
  int32_t pos = 0;
};

// One predicted promoter.
struct Promoter {
  int32_t rank = 0;    // 1 for the best; the table's order
  int32_t idp = 0;     // the transcription start, window start + kStartOffset
  float value = 0.0f;  // the discriminant value
  PromoterBox box10;   // best over idp - 21 .. idp - 12, lowest position on ties
  PromoterBox box35;   // best over idp - 40 .. idp - 32
  // Its sites: Predictions::sites[first_site .. first_site + site_count - 1].
  int64_t first_site = 0;
  int64_t site_count = 0;
};

// The predicted promoters in rank order and, for each, the known sites that
// start within idp - kNearBefore .. idp + kNearAfter, ordered by position,
// then entry.
struct Predictions {
  SearchSettings settings;
  std::vector<Promoter> promoters;
  std::vector<NearbySite> sites;

  std::span<const NearbySite> sites_of(const Promoter& promoter) const {
    return std::span<const NearbySite>(sites).subspan(
        static_cast<std::size_t>(promoter.first_site),
        static_cast<std::size_t>(promoter.site_count));
  }
};

// The letters of a box as they stand in the sequence.
inline std::string_view box_letters(const Sequence& sequence, const PromoterBox& box) {
  return std::string_view(sequence.se)
      .substr(static_cast<std::size_t>(box.pos), static_cast<std::size_t>(box.width));
}

// The tables of the search that come from the model alone: the profiles'
// six-letter tables, the site index and the narrow scan's table. Built once
// for any number of sequences (quvel-scan's records, quvel's file while it
// is read), and shared, read only, by the tables of each.
struct ModelTables {
  std::shared_ptr<const ProfileTables> profiles;
  std::shared_ptr<const SiteIndex> sites;
  std::shared_ptr<const std::vector<int16_t>> narrow;  // empty when the scores do not fit
};
ModelTables model_tables(const Model& model);

// The whole search of one sequence. Long sequences are searched by the
// workers; the result is the same for any number of threads.
Predictions predict(const Model& model, const ModelTables& model_tables, const Sequence& sequence,
                    const SearchSettings& settings, Workers& workers);

// ------------------------------------------------------ the lower stages

// The tables the window scoring reads. They point into the model and the
// sequence, which must outlive them (a temporary sequence leaves them
// dangling).
struct SearchTables {
  Profiles profiles;
  Occurrences occurrences;
  // The narrow scan's table, when the tables come from model tables (else
  // the scan builds its own).
  std::shared_ptr<const std::vector<int16_t>> narrow;
};
SearchTables search_tables(const Model& model, const ModelTables& model_tables,
                           const Sequence& sequence, SiteListing listing = SiteListing::when_short);

// Every window whose value reaches `threshold`, in window order.
std::vector<Candidate> score_windows(const Model& model, const Sequence& sequence,
                                     const SearchTables& tables, float threshold, Workers& workers);

// The best window of each range (best_windows of search.h).
std::vector<Candidate> best_windows(const Model& model, const Sequence& sequence,
                                    const SearchTables& tables, std::span<const WindowRange> ranges,
                                    std::span<const float> tries, Workers& workers);

// The features of window i (positions i .. i + kWindow - 1).
WindowFeatures window_features(const Model& model, const SearchTables& tables, int32_t i);

// The table of `ranked` (ranksup's result, or any candidates of windows of
// the sequence), in that order: their boxes and nearby sites, formed side by
// side on the workers.
Predictions describe(const Model& model, const SearchTables& tables,
                     std::span<const Candidate> ranked, const SearchSettings& settings,
                     Workers& workers);

}  // namespace quvel
