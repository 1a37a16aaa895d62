// The search as one call, and its stages.
#include "search/pipeline.h"

#include <utility>

namespace quvel {

namespace {

// Fewer promoters than this per part cost more in handing them out than
// they save.
constexpr int64_t kMinPromotersPerPart = 64;

PromoterBox found(const BoxHit& hit, int32_t width) {
  return PromoterBox{hit.pos, hit.score, width};
}

}  // namespace

// The tables that depend on the model alone, shared by pointer so that several sequences can use
// one set. The narrow table comes last because it is built from the other two. A model outside its
// limits throws std::invalid_argument in profile_tables, before any of them exists.
ModelTables model_tables(const Model& model) {
  ModelTables tables;
  tables.profiles = std::make_shared<const ProfileTables>(profile_tables(model));
  tables.sites = std::make_shared<const SiteIndex>(site_index(model));
  tables.narrow = std::make_shared<const std::vector<int16_t>>(
      narrow_scan_table(model, *tables.profiles, *tables.sites));
  return tables;
}

// The result keeps the addresses of the model and the sequence, so both must outlive it; the
// model's tables are co-owned and may be dropped by the caller. The model must be the one the
// tables were built from, since widths and weights are read from both.
SearchTables search_tables(const Model& model, const ModelTables& model_tables,
                           const Sequence& sequence, SiteListing listing) {
  return SearchTables{Profiles(model, model_tables.profiles, sequence),
                      findocc(model_tables.sites, sequence, listing), model_tables.narrow};
}

std::vector<Candidate> score_windows(const Model& model, const Sequence& sequence,
                                     const SearchTables& tables, float threshold,
                                     Workers& workers) {
  return scanwin(model, sequence, tables.profiles, tables.occurrences, threshold, workers,
                 tables.narrow.get());
}

std::vector<Candidate> best_windows(const Model& model, const Sequence& sequence,
                                    const SearchTables& tables, std::span<const WindowRange> ranges,
                                    std::span<const float> tries, Workers& workers) {
  return best_windows(model, sequence, tables.profiles, tables.occurrences, ranges, tries, workers,
                      tables.narrow.get());
}

WindowFeatures window_features(const Model& model, const SearchTables& tables, int32_t i) {
  return window_features(model, tables.profiles, tables.occurrences, i);
}

// Turns ranked candidates into full promoters in two passes: the parts fill in promoters and
// collect their sites separately, then the site lists are joined and the indexes into them
// shifted.
Predictions describe(const Model& model, const SearchTables& tables,
                     std::span<const Candidate> ranked, const SearchSettings& settings,
                     Workers& workers) {
  Predictions out;
  out.settings = settings;
  const auto count = static_cast<int64_t>(ranked.size());
  // Sized before the parts run, so that each writes its own elements in place and nothing
  // reallocates.
  out.promoters.resize(ranked.size());
  // Each part keeps the sites of its promoters; they are joined in order.
  const int parts = part_count(workers, count, kMinPromotersPerPart);
  std::vector<std::vector<NearbySite>> part_sites(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    std::vector<NearbySite>& mine = part_sites[part];
    // Neighbouring parts share a bound, so no candidate is skipped or taken twice: 200 candidates
    // in 3 parts give 0..65, 66..132 and 133..199. The joining loop below must split the same way.
    for (int64_t i = count * part / parts; i < count * (part + 1) / parts; ++i) {
      const Candidate& candidate = ranked[i];
      Promoter& promoter = out.promoters[i];
      promoter.rank = static_cast<int32_t>(i + 1);
      promoter.idp = candidate.idp;
      promoter.value = candidate.dfn;
      // A candidate brings only its start and value here, so the boxes are searched again from the
      // profiles.
      const PromoterBoxes boxes = promoter_boxes(tables.profiles, candidate.idp);
      promoter.box10 = found(boxes.box10, model.lm[1]);
      promoter.box35 = found(boxes.box35, model.lm[2]);
      promoter.first_site = static_cast<int64_t>(mine.size());  // within the part, for now
      // For idp 100 this covers site starts 40 to 120. Promoters close together each list the
      // sites they share.
      tables.occurrences.for_each_in(candidate.idp - kNearBefore, candidate.idp + kNearAfter,
                                     [&mine](const Occurrence& occurrence) {
                                       mine.push_back(NearbySite{occurrence.nns, occurrence.npos});
                                     });
      promoter.site_count = static_cast<int64_t>(mine.size()) - promoter.first_site;
    }
  });
  std::size_t total = 0;
  for (const auto& mine : part_sites) total += mine.size();
  out.sites.reserve(total);
  for (int part = 0; part < parts; ++part) {
    // Taken before this part's sites are appended: if part 0 found 5 sites, a first_site of 0 in
    // part 1 becomes 5.
    const auto offset = static_cast<int64_t>(out.sites.size());
    for (int64_t i = count * part / parts; i < count * (part + 1) / parts; ++i) {
      out.promoters[i].first_site += offset;
    }
    out.sites.insert(out.sites.end(), part_sites[part].begin(), part_sites[part].end());
  }
  return out;
}

Predictions predict(const Model& model, const ModelTables& model_tables, const Sequence& sequence,
                    const SearchSettings& settings, Workers& workers) {
  const SearchTables tables = search_tables(model, model_tables, sequence);
  const std::vector<Candidate> ranked = ranksup(
      score_windows(model, sequence, tables, settings.threshold, workers), settings.min_distance);
  return describe(model, tables, ranked, settings, workers);
}

}  // namespace quvel
