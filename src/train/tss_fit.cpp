#include "train/tss_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "scan/scan.h"

namespace quvel {

namespace {

bool near_start(const std::vector<int64_t>& starts, int64_t position) {
  const auto it = std::lower_bound(starts.begin(), starts.end(), position - kOnStartReach);
  return it != starts.end() && *it <= position + kOnStartReach;
}

struct Pool {
  float value_from = 0.0f;
  double hits = 0.0;
  int64_t count = 0;
  double mean() const { return hits / static_cast<double>(count); }
};

}  // namespace

std::vector<LabelledPrediction> labelled_predictions(const Model& model,
                                                     const std::vector<GenomeRecord>& genome,
                                                     const TssMap& map,
                                                     const scan::Annotation* annotation,
                                                     const SearchSettings& settings, int threads) {
  const ModelTables tables = model_tables(model);
  Workers workers(threads);
  std::vector<LabelledPrediction> out;
  for (std::size_t r = 0; r < genome.size(); ++r) {
    for (const scan::Strand strand : {scan::Strand::plus, scan::Strand::minus}) {
      const bool plus = strand == scan::Strand::plus;
      const std::vector<int64_t>& starts = plus ? map.records[r].plus : map.records[r].minus;
      for (const scan::Prediction& p :
           scan::scan_strand(model, tables, genome[r].letters, strand, settings, workers)) {
        LabelledPrediction l;
        l.record = r;
        l.position = p.position;
        l.plus = plus;
        l.value = p.value;
        l.on_start = near_start(starts, p.position);
        if (annotation != nullptr) {
          l.place = scan::place_name(annotation->context(genome[r].name, strand, p.position).place);
        }
        out.push_back(std::move(l));
      }
    }
  }
  return out;
}

std::vector<TssStep> isotonic_steps(std::vector<std::pair<float, bool>> samples, int64_t min_step) {
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pool> pools;
  for (std::size_t i = 0; i < samples.size();) {
    Pool pool{samples[i].first, 0.0, 0};
    for (; i < samples.size() && samples[i].first == pool.value_from; ++i) {
      pool.hits += samples[i].second ? 1.0 : 0.0;
      ++pool.count;
    }
    pools.push_back(pool);
    // A pool above a better one is no fit of a rising curve: the two are one.
    while (pools.size() >= 2 && pools[pools.size() - 2].mean() >= pools.back().mean()) {
      Pool& low = pools[pools.size() - 2];
      low.hits += pools.back().hits;
      low.count += pools.back().count;
      pools.pop_back();
    }
  }
  // Pools of few samples are pooled with a neighbour: the one of nearer
  // mean, so that the fit changes least; their mean lies between, so the
  // fit still rises.
  for (;;) {
    std::size_t smallest = pools.size();
    for (std::size_t k = 0; k < pools.size(); ++k) {
      if (pools[k].count < min_step &&
          (smallest == pools.size() || pools[k].count < pools[smallest].count)) {
        smallest = k;
      }
    }
    if (smallest == pools.size() || pools.size() < 2) break;
    std::size_t other = smallest == 0 ? 1 : smallest - 1;
    if (smallest > 0 && smallest + 1 < pools.size() &&
        std::abs(pools[smallest + 1].mean() - pools[smallest].mean()) <
            std::abs(pools[smallest - 1].mean() - pools[smallest].mean())) {
      other = smallest + 1;
    }
    const std::size_t low = std::min(smallest, other);
    pools[low].hits += pools[low + 1].hits;
    pools[low].count += pools[low + 1].count;
    pools.erase(pools.begin() + static_cast<std::ptrdiff_t>(low + 1));
  }
  std::vector<TssStep> steps;
  for (const Pool& pool : pools) steps.push_back({pool.value_from, pool.mean()});
  return steps;
}

TssCalibration fit_tss_calibration(const std::vector<LabelledPrediction>& predictions,
                                   const std::vector<GenomeRecord>& genome, Half half,
                                   int64_t min_step) {
  std::map<std::string, std::vector<std::pair<float, bool>>> samples;
  for (const LabelledPrediction& p : predictions) {
    if (!in_half(p.position, static_cast<int64_t>(genome[p.record].letters.size()), half)) continue;
    samples[kAnyPlace].push_back({p.value, p.on_start});
    if (p.place != kAnyPlace) samples[p.place].push_back({p.value, p.on_start});
  }
  TssCalibration c;
  for (auto& [place, list] : samples) c.curves[place] = isotonic_steps(std::move(list), min_step);
  return c;
}

double p_tss_of(const TssCalibration& calibration, const LabelledPrediction& prediction) {
  return calibration.p(calibration.has(prediction.place) ? prediction.place : kAnyPlace,
                       prediction.value);
}

std::vector<ReliabilityRow> reliability_table(const TssCalibration& calibration,
                                              const std::vector<LabelledPrediction>& predictions,
                                              int bins) {
  struct Scored {
    double p;
    const LabelledPrediction* prediction;
  };
  std::vector<Scored> scored;
  for (const LabelledPrediction& p : predictions) scored.push_back({p_tss_of(calibration, p), &p});
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.p != b.p) return a.p < b.p;
    if (a.prediction->value != b.prediction->value) {
      return a.prediction->value < b.prediction->value;
    }
    if (a.prediction->record != b.prediction->record) {
      return a.prediction->record < b.prediction->record;
    }
    if (a.prediction->position != b.prediction->position) {
      return a.prediction->position < b.prediction->position;
    }
    return a.prediction->plus && !b.prediction->plus;
  });
  std::vector<ReliabilityRow> rows;
  const std::size_t n = scored.size();
  for (int b = 0; b < bins; ++b) {
    const std::size_t from = n * static_cast<std::size_t>(b) / static_cast<std::size_t>(bins);
    const std::size_t to = n * static_cast<std::size_t>(b + 1) / static_cast<std::size_t>(bins);
    if (to == from) continue;
    ReliabilityRow row;
    row.predictions = static_cast<int64_t>(to - from);
    double p_sum = 0.0;
    double hits = 0.0;
    for (std::size_t k = from; k < to; ++k) {
      p_sum += scored[k].p;
      hits += scored[k].prediction->on_start ? 1.0 : 0.0;
    }
    row.mean_p = p_sum / static_cast<double>(row.predictions);
    row.on_start = hits / static_cast<double>(row.predictions);
    rows.push_back(row);
  }
  return rows;
}

std::string reliability_text(const std::vector<ReliabilityRow>& rows) {
  std::string out = "tenth\tpredictions\tmean_p_tss\ton_start\tdifference\n";
  double worst = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    char line[160];
    const double d = rows[k].on_start - rows[k].mean_p;
    worst = std::max(worst, std::abs(d));
    std::snprintf(line, sizeof line, "%zu\t%lld\t%.3f\t%.3f\t%+.3f\n", k + 1,
                  static_cast<long long>(rows[k].predictions), rows[k].mean_p, rows[k].on_start, d);
    out += line;
  }
  char last[96];
  std::snprintf(last, sizeof last, "largest difference: %.3f (bound 0.05: %s)\n", worst,
                worst <= 0.05 ? "within" : "beyond");
  return out + last;
}

std::string reliability_svg(
    const std::vector<std::pair<std::string, std::vector<ReliabilityRow>>>& tables) {
  constexpr double kSize = 360.0;  // the plot's square, in pixels
  constexpr double kMargin = 50.0;
  double top = 0.1;
  for (const auto& [title, rows] : tables) {
    for (const ReliabilityRow& r : rows) top = std::max({top, r.mean_p, r.on_start});
  }
  top = std::ceil(top * 10.0) / 10.0;
  auto x = [&](double v) { return kMargin + v / top * kSize; };
  auto y = [&](double v) { return kMargin + kSize - v / top * kSize; };
  char buf[256];
  std::string out;
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                "font-family=\"sans-serif\" font-size=\"12\">\n",
                2 * kMargin + kSize + 160, 2 * kMargin + kSize);
  out += buf;
  // The band within 0.05 of the diagonal, then the diagonal.
  std::snprintf(buf, sizeof buf,
                "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                "fill=\"#e8e8e8\"/>\n",
                x(0), y(0), x(0), y(0.05), x(top - 0.05), y(top), x(top), y(top), x(top),
                y(top - 0.05), x(0.05), y(0));
  out += buf;
  std::snprintf(buf, sizeof buf,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>\n", x(0),
                y(0), x(top), y(top));
  out += buf;
  std::snprintf(buf, sizeof buf,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                "stroke=\"black\"/>\n",
                kMargin, kMargin, kSize, kSize);
  out += buf;
  for (int t = 0; t <= static_cast<int>(std::lround(top * 10)); ++t) {
    const double v = t / 10.0;
    std::snprintf(buf, sizeof buf,
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.1f</text>\n"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n",
                  x(v), kMargin + kSize + 16, v, kMargin - 6, y(v) + 4, v);
    out += buf;
  }
  std::snprintf(
      buf, sizeof buf,
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">mean p_tss of the tenth</text>\n"
      "<text x=\"14\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 14 %.1f)\">"
      "share on a mapped start</text>\n",
      kMargin + kSize / 2, kMargin + kSize + 36, kMargin + kSize / 2, kMargin + kSize / 2);
  out += buf;
  const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const char* colour = colours[k % 4];
    std::string points;
    for (const ReliabilityRow& r : tables[k].second) {
      std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x(r.mean_p), y(r.on_start));
      points += buf;
      std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"/>\n",
                    x(r.mean_p), y(r.on_start), colour);
      out += buf;
    }
    if (!points.empty()) points.pop_back();
    out += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour + "\"/>\n";
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">", kMargin + kSize + 12,
                  kMargin + 16 + 18.0 * static_cast<double>(k), colour);
    std::string title;
    for (char c : tables[k].first) {
      title += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
    }
    out += buf + title + "</text>\n";
  }
  return out + "</svg>\n";
}

}  // namespace quvel
