// The evaluation as text (docs/model-eval.txt) and as two plots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "train/assess.h"

namespace quvel {

namespace {

// The buffer holds 63 characters and snprintf cuts anything longer, so the format must stay short.
// It must take exactly one double: an integer conversion such as %d here would be undefined
// behaviour.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Takes a share from 0 to 1, so 0.256 gives "25.6%".
std::string percent(double share) { return fmt("%.1f%%", 100 * share); }

// The share of all contexts (embedded or native) found with each fold's
// scorer at the cut `cut(f)`: a context is found when its hit exceeds the
// cut (or, with `own`, its own window does).
template <class Cut>
double sensitivity(const std::vector<FoldScores>& scorer, bool native, bool own, Cut&& cut) {
  double found = 0, all = 0;
  for (size_t f = 0; f < scorer.size(); ++f) {
    for (const ContextScore& c : native ? scorer[f].native : scorer[f].embedded) {
      all += 1;
      const float v = own ? c.own : c.hit;
      if (v > cut(f)) found += 1;
    }
  }
  return all > 0 ? found / all : 0;
}

double sensitivity_at_rate(const Assessment& a, const std::vector<FoldScores>& s, bool native,
                           double rate) {
  return sensitivity(s, native, false,
                     [&](size_t f) { return rate_cut(s[f], a.random_length, rate); });
}

// Predictions per 10 kb of coding sequence, averaged over the folds, with
// each fold at its random-sequence cut.
double coding_at_rate(const Assessment& a, const std::vector<FoldScores>& s, double rate) {
  double n = 0;
  for (const FoldScores& f : s) {
    const float cut = rate_cut(f, a.random_length, rate);
    for (float v : f.coding_ranked) n += v > cut;
  }
  return a.coding_length > 0
             ? 1e4 * n / (static_cast<double>(a.coding_length) * static_cast<double>(s.size()))
             : 0;
}

// A plain mean of the folds' cuts. One fold whose cut is -inf makes the whole mean -inf, which is
// why information_svg tests it with isfinite before drawing.
double mean_cut(const Assessment& a, const std::vector<FoldScores>& s, double rate) {
  double sum = 0;
  for (const FoldScores& f : s) sum += rate_cut(f, a.random_length, rate);
  return sum / static_cast<double>(s.size());
}

std::vector<double> found_at_rate(const Assessment& a, const std::vector<FoldScores>& s,
                                  bool native, double rate) {
  return found_by_promoter(a, s, native, [&](size_t f, const ContextScore& c) {
    const float cut = rate_cut(s[f], a.random_length, rate);
    return c.hit > cut;
  });
}

std::vector<double> found_at_window_rate(const Assessment& a, const std::vector<FoldScores>& s,
                                         bool native, size_t k) {
  return found_by_promoter(
      a, s, native, [&](size_t f, const ContextScore& c) { return c.own > s[f].window_cuts[k]; });
}

std::string interval(const Interval& i, bool sign) {
  const char* f = sign ? "%+.1f" : "%.1f";
  return fmt(f, i.k) + " of " + std::to_string(i.of) + " [" + fmt(f, i.low) + ", " +
         fmt(f, i.high) + "]";
}

// Only widens: a string already at or past the width is returned whole, so a long cell shifts the
// rest of its row instead of losing text.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string assessment_report(const Assessment& a) {
  const AssessOptions& o = a.options;
  std::string t;
  auto line = [&](const std::string& s) { t += s + "\n"; };
  int32_t exact = 0, one = 0, two = 0, minus = 0, repeated = 0;
  for (const NativeLocus& l : a.native) {
    exact += l.mismatches == 0;
    one += l.mismatches == 1;
    two += l.mismatches == 2;
    minus += l.minus;
    repeated += l.matches > 1;
  }
  line(std::to_string(o.folds) + "-fold cross-validation over " + std::to_string(a.promoters) +
       " aligned promoters: each fold trains the model (the whole procedure, threshold included) "
       "and the peer on the other folds");
  if (o.repeats > 1) {
    line("repeated " + std::to_string(o.repeats) +
         " times, each time with its own folds, contexts and training seeds; the figures pool all "
         "repeats");
  }
  line("held-out contexts (start at " + std::to_string(o.flank + a.start_column) + " of " +
       std::to_string(o.context_length) + " letters):");
  line("  embedded: " + std::to_string(a.promoters * o.embeddings * o.repeats) +
       ", each promoter pasted into " + std::to_string(o.embeddings) +
       " random stretches of the genome");
  line("  native: " + std::to_string(a.native.size()) + " of " + std::to_string(a.promoters) +
       " promoters found in the genome with at most " + std::to_string(o.max_mismatches) +
       " mismatches (" + std::to_string(exact) + " exact, " + std::to_string(one) + " with 1, " +
       std::to_string(two) + " with 2; " + std::to_string(minus) + " on the reverse strand; " +
       std::to_string(repeated) +
       " at more than one locus, the first taken), each scanned at its own locus, on its own "
       "strand, in the genome's own letters");
  {
    std::string missing;
    std::vector<bool> have(static_cast<size_t>(a.promoters), false);
    for (const NativeLocus& l : a.native) have[static_cast<size_t>(l.promoter)] = true;
    for (int32_t p = 0; p < a.promoters; ++p) {
      if (!have[static_cast<size_t>(p)]) {
        missing += (missing.empty() ? "" : ", ") + std::to_string(p + 1);
      }
    }
    if (!missing.empty()) {
      line("  not found in the genome: promoters " + missing +
           " (rows of the class + in the table)");
    }
  }
  line("backgrounds: " + std::to_string(a.random_length) +
       " letters of uniform random sequence in records of " + std::to_string(o.record_length) +
       " (" + std::to_string(a.random_windows) + " windows); " + std::to_string(a.coding_length) +
       " letters in " + std::to_string(a.orfs) + " open reading frames of at least " +
       std::to_string(o.min_orf) + " nt (both strands, sense)");
  line(
      "peer: a two-box log-odds scanner: -10 and -35 hexamers (from TATAAT and TTGACA) as log-odds "
      "in bits against the");
  line("  genome's composition, spacer 15 to 19, the -10 box " + std::to_string(-PeerModel::kTo10) +
       " to " + std::to_string(-PeerModel::kFrom10) +
       " before the start weighted by its share in the training promoters; ranked and thinned as "
       "the model");
  line("found: a prediction within " + std::to_string(o.tolerance) +
       " positions of the start; every fold's scorer at its own threshold, the one that gives it "
       "at most the stated");
  line("  number of predictions per 10 kb of the random background");
  line("");

  line("1. Sensitivity against predictions per 10 kb of random sequence (one strand)");
  line("  per 10 kb |  model embedded  native  coding/10kb |  peer embedded  native  coding/10kb");
  std::vector<double> rates = kRatesPer10kb;
  rates.push_back(std::numeric_limits<double>::infinity());
  for (double r : rates) {
    char buf[200];
    std::snprintf(
        buf, sizeof buf, "  %9s |  %14s  %6s  %11.2f |  %13s  %6s  %11.2f",
        std::isinf(r) ? "no limit" : fmt("%g", r).c_str(),
        percent(sensitivity_at_rate(a, a.model, false, r)).c_str(),
        percent(sensitivity_at_rate(a, a.model, true, r)).c_str(), coding_at_rate(a, a.model, r),
        percent(sensitivity_at_rate(a, a.peer, false, r)).c_str(),
        percent(sensitivity_at_rate(a, a.peer, true, r)).c_str(), coding_at_rate(a, a.peer, r));
    line(buf);
  }
  {
    // The model as shipped: its own threshold 0.2, which scanwin keeps when reached.
    auto at_threshold = [&](const std::vector<FoldScores>& s, bool native) {
      return sensitivity(s, native, false,
                         [](size_t) { return std::nextafter(kThreshold, -1.0f); });
    };
    double random = 0, coding = 0;
    for (const FoldScores& f : a.model) {
      for (float v : f.random_ranked) random += v >= kThreshold;
      for (float v : f.coding_ranked) coding += v >= kThreshold;
    }
    const double folds = static_cast<double>(a.model.size());
    line("  the model at its threshold 0.2: embedded " + percent(at_threshold(a.model, false)) +
         ", native " + percent(at_threshold(a.model, true)) + ", at " +
         fmt("%.2f", 1e4 * random / (static_cast<double>(a.random_length) * folds)) +
         " predictions per 10 kb of random and " +
         fmt("%.2f", a.coding_length > 0
                         ? 1e4 * coding / (static_cast<double>(a.coding_length) * folds)
                         : 0.0) +
         " of coding sequence");
  }
  line("");

  line(
      "2. Per-window curve: the window of the start against every window of the random background");
  line("  false positives per window |  model embedded  native |  peer embedded  native");
  for (size_t k = 0; k < kWindowRates.size(); ++k) {
    auto at = [&](const std::vector<FoldScores>& s, bool native) {
      return percent(sensitivity(s, native, true, [&](size_t f) { return s[f].window_cuts[k]; }));
    };
    char buf[200];
    std::snprintf(buf, sizeof buf, "  %26s |  %14s  %6s |  %13s  %6s",
                  fmt("%g", kWindowRates[k]).c_str(), at(a.model, false).c_str(),
                  at(a.model, true).c_str(), at(a.peer, false).c_str(), at(a.peer, true).c_str());
    line(buf);
  }
  line("");

  line("3. Promoters found, with 95% intervals from " + std::to_string(o.bootstrap) +
       " resamples of the promoters (a promoter's embedded contexts count as the share of them "
       "found)");
  auto block = [&](const std::string& title, auto&& found) {
    line("  " + title);
    line("    " + pad("", 14) + pad("embedded", 30) + "native");
    const std::vector<double> me = found(a.model, false), pe = found(a.peer, false);
    const std::vector<double> mn = found(a.model, true), pn = found(a.peer, true);
    const uint64_t seed = 0xb007ULL;
    line("    " + pad("model", 14) +
         pad(interval(bootstrap_sum(me, nullptr, o.bootstrap, seed), false), 30) +
         interval(bootstrap_sum(mn, nullptr, o.bootstrap, seed), false));
    line("    " + pad("peer", 14) +
         pad(interval(bootstrap_sum(pe, nullptr, o.bootstrap, seed), false), 30) +
         interval(bootstrap_sum(pn, nullptr, o.bootstrap, seed), false));
    line("    " + pad("model - peer", 14) +
         pad(interval(bootstrap_sum(me, &pe, o.bootstrap, seed), true), 30) +
         interval(bootstrap_sum(mn, &pn, o.bootstrap, seed), true));
  };
  for (double r : {1.0, 0.2}) {
    block("at most " + fmt("%g", r) + " prediction" + (r == 1.0 ? "" : "s") +
              " per 10 kb of random sequence:",
          [&](const std::vector<FoldScores>& s, bool native) {
            return found_at_rate(a, s, native, r);
          });
  }
  block("no limit (the start's own prediction survives the thinning):",
        [&](const std::vector<FoldScores>& s, bool native) {
          return found_at_rate(a, s, native, std::numeric_limits<double>::infinity());
        });
  for (size_t k : {size_t{3}, size_t{4}}) {
    block("per window at " + fmt("%g", kWindowRates[k]) + " false positives per window:",
          [&](const std::vector<FoldScores>& s, bool native) {
            return found_at_window_rate(a, s, native, k);
          });
  }
  if (o.repeats > 1) {
    // The intervals above resample promoters, not fold splits; the spread
    // between repeats shows what the split alone moves.
    line(
        "  at most 1 prediction per 10 kb of random sequence, repeat by repeat (promoters found):");
    auto repeat_row = [&](const std::vector<FoldScores>& s, bool native) {
      std::string row;
      for (int32_t r = 0; r < o.repeats; ++r) {
        const std::vector<FoldScores> part(s.begin() + r * o.folds, s.begin() + (r + 1) * o.folds);
        row +=
            " " + fmt("%5.1f", bootstrap_sum(found_at_rate(a, part, native, 1.0), nullptr, 0, 0).k);
      }
      return row;
    };
    line("    model embedded" + repeat_row(a.model, false) + "   native" +
         repeat_row(a.model, true));
    line("    peer  embedded" + repeat_row(a.peer, false) + "   native" + repeat_row(a.peer, true));
  }
  line("");

  line("4. Information: the bits in the boxes against the bits a window needs");
  line("  bits in the boxes of all " + std::to_string(a.promoters) +
       " training promoters (the peer's alignment; relative entropy against the genome's "
       "composition;");
  line("  corrected: less the small-sample bias, 3 / (2 n ln 2) a column):");
  double boxes = 0, boxes_raw = 0;
  for (const Assessment::Information& i : a.information) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "    %-32s %6.2f bits (plug-in %5.2f)", i.what.c_str(),
                  i.corrected, i.plug_in);
    line(buf);
    if (i.what.find("6 columns") != std::string::npos || i.columns == 0) {
      boxes += i.corrected;
      boxes_raw += i.plug_in;
    }
  }
  line("    " + pad("both hexamers, offset and spacer", 32) + " " + fmt("%6.2f", boxes) +
       " bits (plug-in " + fmt("%5.2f", boxes_raw) + ")");
  std::vector<double> values = a.peer_train_values;
  std::sort(values.begin(), values.end());
  auto quantile = [&](double p) {
    return values[static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
  };
  line("  the training promoters' own values under the peer trained on all of them: median " +
       fmt("%.2f", quantile(0.5)) + " bits, quartiles " + fmt("%.2f", quantile(0.25)) + " and " +
       fmt("%.2f", quantile(0.75)));
  line(
      "  bits a window needs: a window is one of 10^4 per 10 kb of one strand, so r predictions "
      "per 10 kb ask for");
  line(
      "  log2(10^4 / r) bits of a single placement; the peer's own threshold (mean over folds) is "
      "that and the cost of");
  line("  its best of 65 placements and of the thinning:");
  line("    per 10 kb   log2(10^4/r)   peer threshold   training promoters above it");
  for (double r : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0}) {
    const double cut = mean_cut(a, a.peer, r);
    int32_t above = 0;
    for (double v : a.peer_train_values) above += v > cut;
    char buf[200];
    std::snprintf(buf, sizeof buf, "    %9g   %12.2f   %14.2f   %d of %zu", r, std::log2(1e4 / r),
                  cut, above, a.peer_train_values.size());
    line(buf);
  }
  return t;
}

std::string per_promoter_table(const Assessment& a) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Column {
    std::string name;
    std::vector<double> found;
  };
  std::vector<Column> columns;
  for (const auto& [name, scorer] :
       {std::pair<std::string, const std::vector<FoldScores>*>{"model", &a.model},
        {"peer", &a.peer}}) {
    for (bool native : {false, true}) {
      const std::string where = native ? "_native" : "_embedded";
      columns.push_back({name + where + "_1per10kb", found_at_rate(a, *scorer, native, 1.0)});
      columns.push_back({name + where + "_nolimit", found_at_rate(a, *scorer, native, inf)});
      columns.push_back(
          {name + where + "_window0.001", found_at_window_rate(a, *scorer, native, 4)});
    }
  }
  std::string t = "promoter\tfold";
  for (const Column& c : columns) t += "\t" + c.name;
  t += "\n";
  for (int32_t p = 0; p < a.promoters; ++p) {
    t += std::to_string(p + 1) + "\t" + std::to_string(a.fold_of[static_cast<size_t>(p)] + 1);
    for (const Column& c : columns) {
      const double v = c.found[static_cast<size_t>(p)];
      t += "\t" + (v < 0 ? std::string("NA") : fmt("%.2f", v));
    }
    t += "\n";
  }
  return t;
}

namespace {

struct Plot {
  double left = 70, top = 40, w = 520, h = 320;
  std::string svg;
  Plot(const std::string& title) {
    svg +=
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"660\" height=\"440\" "
        "viewBox=\"0 0 660 440\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"660\" height=\"440\" fill=\"white\"/>\n";
    svg +=
        "<text x=\"330\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">" + title + "</text>\n";
  }
  void frame(const std::string& xlabel, const std::string& ylabel) {
    svg += "<rect x=\"" + fmt("%.0f", left) + "\" y=\"" + fmt("%.0f", top) + "\" width=\"" +
           fmt("%.0f", w) + "\" height=\"" + fmt("%.0f", h) +
           "\" fill=\"none\" stroke=\"black\"/>\n";
    svg += "<text x=\"" + fmt("%.0f", left + w / 2) + "\" y=\"" + fmt("%.0f", top + h + 36) +
           "\" text-anchor=\"middle\">" + xlabel + "</text>\n";
    svg += "<text transform=\"translate(18," + fmt("%.0f", top + h / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + ylabel + "</text>\n";
  }
  void grid_x(double x, const std::string& label) {
    svg += "<line x1=\"" + fmt("%.1f", x) + "\" y1=\"" + fmt("%.1f", top) + "\" x2=\"" +
           fmt("%.1f", x) + "\" y2=\"" + fmt("%.1f", top + h) + "\" stroke=\"#ddd\"/>\n";
    svg += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + fmt("%.1f", top + h + 16) +
           "\" text-anchor=\"middle\">" + label + "</text>\n";
  }
  void grid_y(double y, const std::string& label) {
    svg += "<line x1=\"" + fmt("%.1f", left) + "\" y1=\"" + fmt("%.1f", y) + "\" x2=\"" +
           fmt("%.1f", left + w) + "\" y2=\"" + fmt("%.1f", y) + "\" stroke=\"#ddd\"/>\n";
    svg += "<text x=\"" + fmt("%.1f", left - 6) + "\" y=\"" + fmt("%.1f", y + 4) +
           "\" text-anchor=\"end\">" + label + "</text>\n";
  }
  void line(const std::vector<std::pair<double, double>>& pts, const char* colour,
            const char* dash) {
    std::string points;
    for (const auto& [x, y] : pts) points += fmt("%.1f", x) + "," + fmt("%.1f", y) + " ";
    if (!points.empty()) points.pop_back();
    svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"2\"" +
           (dash[0] ? " stroke-dasharray=\"" + std::string(dash) + "\"" : "") + " points=\"" +
           points + "\"/>\n";
  }
  void legend(int row, const char* colour, const char* dash, const std::string& label, double x0) {
    const double ly = top + 18 + 18 * row;
    svg += "<line x1=\"" + fmt("%.0f", x0) + "\" y1=\"" + fmt("%.0f", ly) + "\" x2=\"" +
           fmt("%.0f", x0 + 30) + "\" y2=\"" + fmt("%.0f", ly) + "\" stroke=\"" + colour +
           "\" stroke-width=\"2\"" +
           (dash[0] ? " stroke-dasharray=\"" + std::string(dash) + "\"" : "") + "/>\n";
    svg += "<text x=\"" + fmt("%.0f", x0 + 36) + "\" y=\"" + fmt("%.0f", ly + 4) + "\">" + label +
           "</text>\n";
  }
  std::string done() { return svg + "</svg>\n"; }
};

}  // namespace

std::string assessment_roc_svg(const Assessment& a) {
  Plot p("Cross-validated sensitivity against predictions per 10 kb");
  const double xmax = 10;
  auto x_of = [&](double v) { return p.left + p.w * std::min(v, xmax) / xmax; };
  auto y_of = [&](double s) { return p.top + p.h * (1.0 - s / 0.6); };
  for (int i = 0; i <= 10; ++i) p.grid_x(x_of(i), std::to_string(i));
  for (int i = 0; i <= 6; ++i) p.grid_y(y_of(i / 10.0), std::to_string(i * 10) + "%");
  p.frame(
      "predictions per 10 kb of uniform random sequence (one strand; each fold at its own "
      "threshold)",
      "sensitivity (start within 10 positions)");
  struct Curve {
    const std::vector<FoldScores>* s;
    bool native;
    const char* colour;
    const char* dash;
    const char* label;
  };
  const Curve curves[] = {{&a.model, false, "#1f5fbf", "", "model, embedded in genomic stretches"},
                          {&a.model, true, "#1f5fbf", "6,4", "model, native loci"},
                          {&a.peer, false, "#c0392b", "", "peer (two-box log-odds), embedded"},
                          {&a.peer, true, "#c0392b", "6,4", "peer, native loci"}};
  int row = 0;
  for (const Curve& c : curves) {
    std::vector<std::pair<double, double>> pts;
    for (int k = 1; k <= 100; ++k) {
      const double r = k / 10.0;
      pts.emplace_back(x_of(r), y_of(sensitivity_at_rate(a, *c.s, c.native, r)));
    }
    p.line(pts, c.colour, c.dash);
    p.legend(row++, c.colour, c.dash, c.label, p.left + p.w - 270);
  }
  return p.done();
}

std::string information_svg(const Assessment& a) {
  Plot p("Bits in the boxes against the bits a window needs");
  const double lo = -2, hi = 2, ymax = 24;  // log10 of predictions per 10 kb
  auto x_of = [&](double r) { return p.left + p.w * (std::log10(r) - lo) / (hi - lo); };
  auto y_of = [&](double bits) { return p.top + p.h * (1.0 - std::clamp(bits, 0.0, ymax) / ymax); };
  for (double r : {0.01, 0.1, 1.0, 10.0, 100.0}) p.grid_x(x_of(r), fmt("%g", r));
  for (int b = 0; b <= 24; b += 4) p.grid_y(y_of(b), std::to_string(b));
  p.frame("predictions per 10 kb of uniform random sequence (one strand)", "bits");
  std::vector<std::pair<double, double>> need, peer;
  for (int k = 0; k <= 40; ++k) {
    const double r = std::pow(10.0, lo + (hi - lo) * k / 40.0);
    need.emplace_back(x_of(r), y_of(std::log2(1e4 / r)));
    // Past the most the thinning leaves there is no threshold to show.
    const double cut = mean_cut(a, a.peer, r);
    // Below ten predictions of the background the cut is the value of a few.
    const bool sampled = r * static_cast<double>(a.random_length) / 1e4 >= 10;
    if (std::isfinite(cut) && sampled) peer.emplace_back(x_of(r), y_of(cut));
  }
  double boxes = 0;
  for (const Assessment::Information& i : a.information) {
    if (i.what.find("6 columns") != std::string::npos || i.columns == 0) boxes += i.corrected;
  }
  std::vector<double> values = a.peer_train_values;
  std::sort(values.begin(), values.end());
  auto quantile = [&](double q) {
    return values.empty() ? 0.0
                          : values[static_cast<size_t>(
                                std::lround(q * static_cast<double>(values.size() - 1)))];
  };
  const double median = quantile(0.5), q1 = quantile(0.25), q3 = quantile(0.75);
  p.svg += "<rect x=\"" + fmt("%.1f", x_of(0.01)) + "\" y=\"" + fmt("%.1f", y_of(q3)) +
           "\" width=\"" + fmt("%.1f", x_of(100) - x_of(0.01)) + "\" height=\"" +
           fmt("%.1f", y_of(q1) - y_of(q3)) + "\" fill=\"#1f5fbf\" fill-opacity=\"0.12\"/>\n";
  p.line(need, "#555", "6,4");
  p.line(peer, "#c0392b", "");
  p.line({{x_of(0.01), y_of(boxes)}, {x_of(100), y_of(boxes)}}, "#1f5fbf", "");
  p.line({{x_of(0.01), y_of(median)}, {x_of(100), y_of(median)}}, "#1f5fbf", "2,3");
  p.line({{x_of(1), y_of(0)}, {x_of(1), y_of(ymax)}}, "#999", "1,3");
  const double x0 = p.left + p.w - 300;
  p.legend(0, "#555", "6,4", "needed by one placement: log2(10^4 / rate)", x0);
  p.legend(1, "#c0392b", "", "needed by the peer (its threshold, mean of folds)", x0);
  p.legend(2, "#1f5fbf", "", "in the boxes: -10, -35, offset, spacer (" + fmt("%.1f", boxes) + ")",
           x0);
  p.legend(3, "#1f5fbf", "2,3", "training promoters under the peer: median " + fmt("%.1f", median),
           x0);
  p.svg += "<text x=\"" + fmt("%.0f", x0 + 36) + "\" y=\"" + fmt("%.0f", p.top + 18 + 18 * 4 + 4) +
           "\">(band: quartiles " + fmt("%.1f", q1) + " to " + fmt("%.1f", q3) + ")</text>\n";
  return p.done();
}

}  // namespace quvel
