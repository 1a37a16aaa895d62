// Cross-validation of the trainer, run through the stages of the predictor's
// search (search/pipeline.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "train/train.h"

namespace quvel {

namespace {

std::vector<float> default_grid() {
  // Ten units are one standard deviation of random windows (see train.cpp):
  // fine steps around 0.2, coarse ones far below it.
  std::vector<float> grid;
  // Gives 41 thresholds from 20.2 down to -19.8. The middle one is kThreshold itself and not a
  // computed 0.2, because roc_svg finds its dot by exact comparison.
  for (int k = 20; k >= -20; --k) grid.push_back(k == 0 ? kThreshold : static_cast<float>(0.2 + k));
  // Adds 8 more, from -24.8 down to -59.8, so the grid runs from strict to lenient throughout.
  for (int k = 25; k <= 60; k += 5) grid.push_back(static_cast<float>(0.2 - k));
  return grid;
}

// Candidates at the lowest threshold, once; each threshold then keeps its
// share (what score_windows gives at that threshold) and ranks and thins it.
template <class OnPredictions>
void scan_thresholds(const Model& m, const Sequence& s, const std::vector<float>& grid,
                     OnPredictions&& on_predictions) {
  // The tables depend on the model and the sequence but not on the threshold, so one set serves
  // the whole grid.
  const SearchTables tables = search_tables(m, s);
  // The grid must not be empty, as the result of min_element is dereferenced; evaluate puts the
  // default grid in place of an empty one.
  const float lowest = *std::min_element(grid.begin(), grid.end());
  const std::vector<Candidate> all = score_windows(m, s, tables, lowest);
  std::vector<Candidate> kept;
  for (size_t t = 0; t < grid.size(); ++t) {
    kept.clear();
    for (const Candidate& c : all)
      if (c.dfn >= grid[t]) kept.push_back(c);
    // Passes the index of the threshold, not its value, so that callers can count straight into
    // vectors that run parallel to the grid.
    on_predictions(t, ranksup(kept));
  }
}

Sequence as_sequence(std::string_view letters) {
  Sequence s;
  append_letters(s, letters);
  return s;
}

// A held-out promoter set into surrounding letters, with the position of its start counted from 1.
struct Context {
  Sequence seq;
  int32_t tss = 0;
};

// One counter per threshold, starting at zero and summed over all folds. The hits count contexts
// in which the start was found, while the random and coding counters count predictions, so they
// need different denominators in curve_of.
struct Tally {
  std::vector<int64_t> hits, hits_orf, hits_random, random, coding;
  explicit Tally(size_t n) : hits(n), hits_orf(n), hits_random(n), random(n), coding(n) {}
};

// The same held-out promoters in three kinds of surroundings, which shows how far the flanks alone
// change the sensitivity. The ORF list stays empty if no ORF can hold a whole context.
struct Contexts {
  std::vector<Context> genomic, orf, random;
};

// Adds to the counts already there, so one tally can gather the hits of every fold.
void count_hits(const Model& m, const std::vector<Context>& contexts, const std::vector<float>& grid,
                int32_t tolerance, std::vector<int64_t>& hits) {
  for (const Context& c : contexts)
    scan_thresholds(m, c.seq, grid, [&](size_t t, const std::vector<Candidate>& pred) {
      for (const Candidate& p : pred)
        if (std::abs(p.idp - c.tss) <= tolerance) {
          ++hits[t];
          // A context counts once per threshold however many predictions lie near its start: with
          // the start at 151 and a tolerance of 10, predictions at 145 and 158 are one hit.
          break;
        }
    });
}

// Nothing is reset here. One call per fold adds up hits and background predictions alike, and the
// caller keeps the matching number of contexts.
void score_model(const Model& m, const Contexts& contexts,
                 const std::vector<Sequence>& random, const std::vector<Sequence>& coding,
                 const std::vector<float>& grid, int32_t tolerance, Tally& tally) {
  count_hits(m, contexts.genomic, grid, tolerance, tally.hits);
  count_hits(m, contexts.orf, grid, tolerance, tally.hits_orf);
  count_hits(m, contexts.random, grid, tolerance, tally.hits_random);
  for (const Sequence& s : random)
    scan_thresholds(m, s, grid, [&](size_t t, const std::vector<Candidate>& pred) {
      tally.random[t] += static_cast<int64_t>(pred.size());
    });
  for (const Sequence& s : coding)
    scan_thresholds(m, s, grid, [&](size_t t, const std::vector<Candidate>& pred) {
      tally.coding[t] += static_cast<int64_t>(pred.size());
    });
}

// Turns the summed counts into shares and rates. The context totals in r must already cover all
// folds, while its background lengths count each record once.
std::vector<CurvePoint> curve_of(const Tally& tally, const std::vector<float>& grid, const EvalResult& r,
                                 int32_t folds) {
  const int64_t random_length = r.random_length, coding_length = r.coding_length;
  auto share = [](int64_t hits, int64_t of) {
    // A kind of flank that gave no context shows as zero sensitivity, not as a division by zero.
    return of > 0 ? static_cast<double>(hits) / static_cast<double>(of) : 0.0;
  };
  std::vector<CurvePoint> curve;
  for (size_t t = 0; t < grid.size(); ++t) {
    CurvePoint p;
    p.threshold = grid[t];
    p.sensitivity = share(tally.hits[t], r.contexts);
    p.sensitivity_orf_flanks = share(tally.hits_orf[t], r.orf_contexts);
    p.sensitivity_random_flanks = share(tally.hits_random[t], r.random_contexts);
    // Every fold's model scans the same background, so the rates are averaged over folds.
    p.random_per_10kb = 1e4 * static_cast<double>(tally.random[t]) /
                        (static_cast<double>(random_length) * folds);
    p.coding_per_10kb = coding_length > 0 ? 1e4 * static_cast<double>(tally.coding[t]) /
                                                (static_cast<double>(coding_length) * folds)
                                          : 0.0;
    curve.push_back(p);
  }
  return curve;
}

}  // namespace

// Reads six frames, three on each strand, and returns each ORF in its own reading direction, from
// its ATG through its stop codon. ORFs from different frames may overlap, and each is returned
// whole.
std::vector<std::string> long_orfs(const Sequence& genome, int32_t min_length) {
  // The genome's letters start at index 1, so the copy leaves out index 0 and everything below
  // counts from 0.
  std::string plus(genome.se.substr(1, static_cast<size_t>(genome.lseq)));
  for (auto& c : plus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string strands[] = {plus, reverse_complement(plus)};
  std::vector<std::string> orfs;
  for (const std::string& s : strands) {
    const size_t n = s.size();
    for (size_t frame = 0; frame < 3; ++frame) {
      // The state is reset for every frame. An ORF still open when the strand ends has no stop
      // codon and is not returned.
      bool open = false;
      size_t from = 0;
      for (size_t i = frame; i + 3 <= n; i += 3) {
        const std::string_view codon(s.data() + i, 3);
        if (codon == "TAA" || codon == "TAG" || codon == "TGA") {
          // The length includes both end codons: ATG AAA TAA counts as 9 letters.
          if (open && i + 3 - from >= static_cast<size_t>(min_length))
            orfs.push_back(s.substr(from, i + 3 - from));
          // Any stop closes the reading, even if the ORF was too short to keep; otherwise the next
          // one would start too early and run across a stop.
          open = false;
        } else if (!open && codon == "ATG") {
          open = true;
          from = i;
        }
      }
    }
  }
  return orfs;
}

// Reads the sensitivity at a given false prediction rate off the curve, by straight lines between
// its points.
double sensitivity_at(const std::vector<CurvePoint>& curve, double per_10kb, bool coding) {
  std::vector<std::pair<double, double>> pts;
  for (const CurvePoint& p : curve)
    pts.emplace_back(coding ? p.coding_per_10kb : p.random_per_10kb, p.sensitivity);
  // The curve comes in threshold order, which need not be rate order. The stable sort keeps points
  // of equal rate in their curve order, so the result is repeatable.
  std::stable_sort(pts.begin(), pts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pts.empty()) return 0;
  // Outside the measured rates nothing is extrapolated: a lower rate takes the first point's
  // sensitivity, and a higher one the last point's at the end.
  if (per_10kb <= pts.front().first) return pts.front().second;
  for (size_t i = 1; i < pts.size(); ++i)
    if (pts[i].first >= per_10kb) {
      const auto& [x0, y0] = pts[i - 1];
      const auto& [x1, y1] = pts[i];
      // Between the points (0.5, 0.6) and (1.5, 0.8), a rate of 1.0 gives 0.6 + 0.2 * 0.5 / 1.0 =
      // 0.7.
      return x1 > x0 ? y0 + (y1 - y0) * (per_10kb - x0) / (x1 - x0) : y1;
    }
  return pts.back().second;
}

EvalResult evaluate(const TrainInputs& in, const TrainOptions& opt, const EvalOptions& eo) {
  if (!in.background) throw std::runtime_error("no background sequence");
  const Sequence& genome = *in.background;
  const std::vector<float> grid = eo.thresholds.empty() ? default_grid() : eo.thresholds;
  const AlignedSet& al = in.aligned;
  // Stands for the length of all promoters, so the set must not be empty and its rows must be
  // equally long; read_aligned checks both.
  const int32_t length = static_cast<int32_t>(al.promoters.front().size());
  // These bounds give every fold something to hold out and something to train on.
  if (eo.folds < 2 || static_cast<size_t>(eo.folds) > al.promoters.size())
    throw std::runtime_error("folds must lie between 2 and the number of promoters");
  // Ensures that the promoter fits behind the flank and that at least one place in the genome can
  // be drawn below.
  if (eo.flank + length > eo.context_length || eo.context_length > genome.lseq)
    throw std::runtime_error("test context too short for the promoter or too long for the genome");

  EvalResult result;
  // Backgrounds shared by all folds.
  std::vector<Sequence> random;
  {
    // With the same seed, record count and record length, assess draws the same random background.
    Rng rng(opt.seed ^ 0x7e57ab1e5eedULL);
    for (int32_t r = 0; r < eo.random_records; ++r) {
      random.push_back(as_sequence(random_letters(rng, eo.record_length)));
      result.random_length += eo.record_length;
    }
  }
  std::vector<Sequence> coding;
  // Holds pointers into the list of ORFs below, which is const and lives to the end of the
  // function, so they stay valid through all folds.
  std::vector<const std::string*> long_enough;  // ORFs that hold a whole test context
  const std::vector<std::string> orfs = long_orfs(genome, eo.min_orf);
  for (const std::string& orf : orfs) {
    coding.push_back(as_sequence(orf));
    result.coding_length += static_cast<int64_t>(orf.size());
    if (orf.size() >= static_cast<size_t>(eo.context_length)) long_enough.push_back(&orf);
  }
  result.orfs = static_cast<int32_t>(coding.size());

  // Folds: a seeded shuffle, dealt round robin.
  auto deal = [&](size_t n, uint64_t salt) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    Rng rng(opt.seed ^ salt);
    for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
    std::vector<int32_t> fold(n);
    for (size_t i = 0; i < n; ++i) fold[order[i]] = static_cast<int32_t>(i % static_cast<size_t>(eo.folds));
    return fold;
  };
  const std::vector<int32_t> pos_fold = deal(al.promoters.size(), 0xf01d5ULL);
  const std::vector<int32_t> neg_fold = deal(al.negatives.size(), 0xf01d6ULL);

  Tally model_tally(grid.size()), base_tally(grid.size());
  for (int32_t f = 0; f < eo.folds; ++f) {
    // The copy keeps every other training input; only the aligned rows are emptied and refilled
    // without this fold's share.
    TrainInputs train = in;
    train.aligned.promoters.clear();
    train.aligned.negatives.clear();
    Contexts contexts;
    Rng ctx_rng(opt.seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(f) + 1);
    // The comparison flanks draw from their own generators, so the genomic
    // contexts stay what they are without them.
    Rng orf_rng(opt.seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(f) + 0x0f0f0f01ULL);
    Rng flat_rng(opt.seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(f) + 0x7a7a7a01ULL);
    for (size_t i = 0; i < al.promoters.size(); ++i) {
      if (pos_fold[i] != f) {
        train.aligned.promoters.push_back(al.promoters[i]);
        continue;
      }
      for (int32_t e = 0; e < eo.embeddings; ++e) {
        // The draw starts at 1 because genome positions do, and the added 1 in the range lets the
        // last context end on the last letter.
        const uint64_t at = 1 + ctx_rng.below(static_cast<uint64_t>(genome.lseq - eo.context_length + 1));
        std::string letters = genome.se.substr(at, static_cast<size_t>(eo.context_length));
        // The promoter replaces equally many letters, so the context keeps its length and the
        // start lies at flank + start_column in all three kinds.
        letters.replace(static_cast<size_t>(eo.flank), al.promoters[i].size(), al.promoters[i]);
        contexts.genomic.push_back({as_sequence(letters), eo.flank + al.start_column});
        if (!long_enough.empty()) {
          // Each ORF that is long enough is equally likely, whatever its length.
          const std::string& orf = *long_enough[orf_rng.below(long_enough.size())];
          // An ORF is a plain string counted from 0. One of 900 letters with contexts of 500 can
          // start at 0 to 400, hence a draw below 401; long_enough ensures that the range is at
          // least 1.
          const uint64_t from = orf_rng.below(orf.size() - static_cast<size_t>(eo.context_length) + 1);
          std::string inner = orf.substr(from, static_cast<size_t>(eo.context_length));
          inner.replace(static_cast<size_t>(eo.flank), al.promoters[i].size(), al.promoters[i]);
          contexts.orf.push_back({as_sequence(inner), eo.flank + al.start_column});
        }
        std::string flat = random_letters(flat_rng, eo.context_length);
        flat.replace(static_cast<size_t>(eo.flank), al.promoters[i].size(), al.promoters[i]);
        contexts.random.push_back({as_sequence(flat), eo.flank + al.start_column});
      }
    }
    // The held-out negatives are kept out of training but are not scored; false predictions are
    // counted on the two backgrounds.
    for (size_t i = 0; i < al.negatives.size(); ++i)
      if (neg_fold[i] != f) train.aligned.negatives.push_back(al.negatives[i]);
    TrainOptions fold_opt = opt;
    // Each fold trains from its own seed, and the added 1 keeps fold 0 off the base seed.
    fold_opt.seed = opt.seed + static_cast<uint64_t>(f) + 1;
    const Model model = train_model(train, fold_opt, nullptr);
    // Copied from the fold's options, seed included, so the two trainings differ in boxes_only
    // alone and a gap between the curves comes from that.
    TrainOptions base_opt = fold_opt;
    base_opt.boxes_only = true;
    const Model baseline = train_model(train, base_opt, nullptr);
    score_model(model, contexts, random, coding, grid, eo.tolerance, model_tally);
    score_model(baseline, contexts, random, coding, grid, eo.tolerance, base_tally);
    // Counted once per fold, not once per model, because both models scan the same contexts.
    result.contexts += static_cast<int32_t>(contexts.genomic.size());
    result.orf_contexts += static_cast<int32_t>(contexts.orf.size());
    result.random_contexts += static_cast<int32_t>(contexts.random.size());
  }
  // Must follow the loop, since the shares divide by context totals that are complete only then.
  result.model = curve_of(model_tally, grid, result, eo.folds);
  result.baseline = curve_of(base_tally, grid, result, eo.folds);
  return result;
}

namespace {

// The format must take exactly one double; text beyond 63 characters would be cut off.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

// Builds the plot as text in fixed coordinates, later shapes painted over earlier ones:
// background, grid, frame, curves with their legend, then the aim.
std::string roc_svg(const EvalResult& r) {
  const double left = 70, top = 40, w = 520, h = 320, xmax = 10;
  // Rates beyond the axis are held at 10.5, which lies at x = 616, past the clip edge at 595. The
  // curve so runs out of the plot and does not pile up on its border.
  auto x_of = [&](double v) { return left + w * std::min(v, xmax * 1.05) / xmax; };
  // The vertical axis of an SVG points down, so a high sensitivity gets a small y: 0.8 lies at 40
  // + 320 * 0.2 = 104.
  auto y_of = [&](double s) { return top + h * (1.0 - s); };
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"660\" height=\"440\" "
         "viewBox=\"0 0 660 440\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"660\" height=\"440\" fill=\"white\"/>\n";
  svg += "<text x=\"330\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">"
         "Cross-validated sensitivity against predictions per 10 kb</text>\n";
  // The clip area is 5 units wider than the plot at the top, right and bottom, so that a thick
  // line along the frame is not cut in half.
  svg += "<defs><clipPath id=\"plot\"><rect x=\"" + fmt("%.0f", left) + "\" y=\"" + fmt("%.0f", top - 5) +
         "\" width=\"" + fmt("%.0f", w + 5) + "\" height=\"" + fmt("%.0f", h + 10) +
         "\"/></clipPath></defs>\n";
  // One counter serves both axes: i = 3 draws the vertical line for 3 predictions per 10 kb and
  // the horizontal one for 30%.
  for (int i = 0; i <= 10; ++i) {
    const double x = x_of(i), y = y_of(i / 10.0);
    svg += "<line x1=\"" + fmt("%.1f", x) + "\" y1=\"" + fmt("%.1f", top) + "\" x2=\"" + fmt("%.1f", x) +
           "\" y2=\"" + fmt("%.1f", top + h) + "\" stroke=\"#ddd\"/>\n";
    svg += "<line x1=\"" + fmt("%.1f", left) + "\" y1=\"" + fmt("%.1f", y) + "\" x2=\"" +
           fmt("%.1f", left + w) + "\" y2=\"" + fmt("%.1f", y) + "\" stroke=\"#ddd\"/>\n";
    svg += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + fmt("%.1f", top + h + 16) +
           "\" text-anchor=\"middle\">" + std::to_string(i) + "</text>\n";
    svg += "<text x=\"" + fmt("%.1f", left - 6) + "\" y=\"" + fmt("%.1f", y + 4) +
           "\" text-anchor=\"end\">" + std::to_string(i * 10) + "%</text>\n";
  }
  svg += "<rect x=\"" + fmt("%.0f", left) + "\" y=\"" + fmt("%.0f", top) + "\" width=\"" + fmt("%.0f", w) +
         "\" height=\"" + fmt("%.0f", h) + "\" fill=\"none\" stroke=\"black\"/>\n";
  svg += "<text x=\"" + fmt("%.0f", left + w / 2) + "\" y=\"" + fmt("%.0f", top + h + 36) +
         "\" text-anchor=\"middle\">predictions per 10 kb (one strand)</text>\n";
  svg += "<text transform=\"translate(18," + fmt("%.0f", top + h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">sensitivity (start within 10 positions)</text>\n";
  // Points to curves owned by the result. An empty dash string means a solid line, and the
  // attribute is then left out.
  struct Line {
    const std::vector<CurvePoint>* curve;
    bool coding;
    const char* colour;
    const char* dash;
    const char* label;
  };
  // Colour tells the model from the baseline, and the dash tells coding sequence from random.
  const Line lines[] = {
      {&r.model, false, "#1f5fbf", "", "model, uniform random sequence"},
      {&r.model, true, "#1f5fbf", "6,4", "model, E. coli long ORFs"},
      {&r.baseline, false, "#c0392b", "", "baseline (-10, -35 boxes), random"},
      {&r.baseline, true, "#c0392b", "6,4", "baseline, long ORFs"},
  };
  int row = 0;
  for (const Line& l : lines) {
    std::string points;
    // Points are joined in the order of the curve, so a threshold list given by the caller should
    // be sorted, or the line will jump back and forth.
    for (const CurvePoint& p : *l.curve) {
      const double fp = l.coding ? p.coding_per_10kb : p.random_per_10kb;
      points += fmt("%.1f", x_of(fp)) + "," + fmt("%.1f", y_of(p.sensitivity)) + " ";
    }
    if (!points.empty()) points.pop_back();
    svg += "<polyline clip-path=\"url(#plot)\" fill=\"none\" stroke=\"" + std::string(l.colour) +
           "\" stroke-width=\"2\"" + (l.dash[0] ? " stroke-dasharray=\"" + std::string(l.dash) + "\"" : "") +
           " points=\"" + points + "\"/>\n";
    for (const CurvePoint& p : *l.curve)
      if (p.threshold == kThreshold) {
        const double fp = l.coding ? p.coding_per_10kb : p.random_per_10kb;
        // The dots are not clipped as the lines are, so one beyond the axis must be left out here.
        if (fp <= xmax)
          svg += "<circle cx=\"" + fmt("%.1f", x_of(fp)) + "\" cy=\"" + fmt("%.1f", y_of(p.sensitivity)) +
                 "\" r=\"4\" fill=\"" + std::string(l.colour) + "\"/>\n";
      }
    // Legend rows are 18 units apart, at y = 62, 80, 98 and 116; the note on the dots uses the
    // final row count to follow below them.
    const double ly = top + 22 + 18 * row;
    svg += "<line x1=\"" + fmt("%.0f", left + w - 250) + "\" y1=\"" + fmt("%.0f", ly) + "\" x2=\"" +
           fmt("%.0f", left + w - 220) + "\" y2=\"" + fmt("%.0f", ly) + "\" stroke=\"" + l.colour +
           "\" stroke-width=\"2\"" + (l.dash[0] ? " stroke-dasharray=\"" + std::string(l.dash) + "\"" : "") +
           "/>\n";
    svg += "<text x=\"" + fmt("%.0f", left + w - 214) + "\" y=\"" + fmt("%.0f", ly + 4) + "\">" + l.label +
           "</text>\n";
    ++row;
  }
  svg += "<text x=\"" + fmt("%.0f", left + w - 250) + "\" y=\"" + fmt("%.0f", top + 22 + 18 * row + 4) +
         "\">dots: threshold 0.2</text>\n";
  // The aim: 80% of the starts at one prediction per 10 kb.
  const double tx = x_of(1.0), ty = y_of(0.8);
  svg += "<path d=\"M" + fmt("%.1f", tx - 5) + "," + fmt("%.1f", ty - 5) + " L" + fmt("%.1f", tx + 5) + "," +
         fmt("%.1f", ty + 5) + " M" + fmt("%.1f", tx - 5) + "," + fmt("%.1f", ty + 5) + " L" +
         fmt("%.1f", tx + 5) + "," + fmt("%.1f", ty - 5) + "\" stroke=\"black\" stroke-width=\"2\"/>\n";
  svg += "<text x=\"" + fmt("%.1f", tx + 9) + "\" y=\"" + fmt("%.1f", ty + 4) + "\">aim</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace quvel
