#include <cstring>
#include <string>

#include "scan/scan.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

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
  constexpr int64_t kMinLettersPerPart = 1 << 18;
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

std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings, Workers& workers) {
  Sequence sequence;
  if (strand == Strand::plus) {
    append_letters(sequence, letters);
  } else {
    append_letters(sequence, reverse_complement(letters, workers));
  }
  const Predictions found = predict(model, sequence, settings, workers);
  return strand_predictions(model, sequence, found, strand, sequence.lseq, 0);
}

std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings) {
  Workers one;
  return scan_strand(model, letters, strand, settings, one);
}

}  // namespace quvel::scan
