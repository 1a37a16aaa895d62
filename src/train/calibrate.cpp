// quvel-train calibrate: the p_tss curves of a model fitted on a map of
// transcription starts, and their reliability on the half of the genome
// they were not fitted on.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/file_identity.h"
#include "train/calibrate.h"
#include "train/options.h"
#include "train/tss_fit.h"

namespace quvel {

namespace {

struct CalibrateUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::set<std::string> kValued = {
    "model",   "tss",      "genome",         "annotation", "half", "threshold", "min-distance",
    "threads", "min-step", "test-threshold", "out",        "svg",  "title"};

std::map<std::string, std::string> parse(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      throw CalibrateUsage("unexpected argument '" + arg + "'");
    }
    std::string name = arg.substr(2);
    std::string value;
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else {
      if (kValued.count(name) > 0 && i + 1 >= args.size()) {
        throw CalibrateUsage("option '--" + name + "' requires a value");
      }
      if (kValued.count(name) > 0) value = args[++i];
    }
    if (kValued.count(name) == 0) throw CalibrateUsage("unrecognized option '--" + name + "'");
    if (value.empty()) throw CalibrateUsage("empty value for --" + name);
    if (!values.emplace(name, value).second) {
      throw CalibrateUsage("option '--" + name + "' given twice");
    }
  }
  for (const char* key : {"model", "tss", "genome"}) {
    if (values.count(key) == 0) throw CalibrateUsage(std::string("--") + key + " is required");
  }
  return values;
}

double number(const std::map<std::string, std::string>& values, const std::string& key,
              double fallback, double low, double high, bool whole) {
  const auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < low || v > high || (whole && v != std::floor(v))) {
    throw CalibrateUsage("invalid value '" + it->second + "' for --" + key);
  }
  return v;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

const char* half_name(Half half) {
  return half == Half::first ? "first" : half == Half::second ? "second" : "whole";
}

int calibrate_main(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  std::map<std::string, std::string> values;
  SearchSettings settings;
  int threads = 1;
  int64_t min_step = kDefaultMinStep;
  float test_from = -HUGE_VALF;
  // The folds: the half fitted on, each tested on the other; the whole
  // genome is tested on itself.
  std::vector<Half> folds = {Half::whole};
  try {
    values = parse(args);
    settings.threshold =
        static_cast<float>(number(values, "threshold", kDefaultFitThreshold, -1e6, 1e6, false));
    settings.min_distance =
        static_cast<int32_t>(number(values, "min-distance", settings.min_distance, 0, 2e9, true));
    threads = static_cast<int>(number(values, "threads", 1, 1, 1024, true));
    min_step = static_cast<int64_t>(number(values, "min-step", kDefaultMinStep, 1, 1e9, true));
    test_from = static_cast<float>(number(values, "test-threshold", -HUGE_VAL, -1e6, 1e6, false));
    if (values.count("half") > 0) {
      folds = values.at("half") == "both" ? std::vector<Half>{Half::first, Half::second}
                                          : std::vector<Half>{parse_half(values.at("half"))};
    }
    if (folds.size() > 1 && values.count("out") > 0) {
      throw CalibrateUsage("--out writes one fit: not with --half both");
    }
    // No output may replace an input, under any name.
    std::vector<std::string> inputs, outputs;
    for (const char* key : {"genome", "tss", "annotation"}) {
      if (values.count(key) > 0) inputs.push_back(values.at(key));
    }
    if (values.count("model") > 0) {
      for (int k = kLdfbFile; k <= kSiteListFile; ++k) {
        inputs.push_back(model_file_path(values.at("model"), k));
      }
    }
    if (values.count("out") > 0) {
      outputs.push_back(values.at("out") + "/" + kTssCalibrationFileName);
    }
    if (values.count("svg") > 0) outputs.push_back(values.at("svg"));
    for (const std::string& output : outputs) {
      if (const std::string* input = input_replaced_by(output, inputs)) {
        throw CalibrateUsage("the output file '" + output + "' is the input file '" + *input + "'");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quvel-train: %s\nTry 'quvel-train --help' for more information.\n",
                 e.what());
    return 2;
  }
  try {
    const Model model = read_model(values.at("model"));
    const std::vector<GenomeRecord> genome = read_genome(values.at("genome"));
    const TssMap map = read_tss_map(values.at("tss"), genome);
    std::optional<scan::Annotation> annotation;
    if (values.count("annotation") > 0) {
      annotation.emplace(scan::read_genes(values.at("annotation")));
    }
    const std::vector<LabelledPrediction> predictions = labelled_predictions(
        model, genome, map, annotation ? &*annotation : nullptr, settings, threads);
    auto in = [&](const LabelledPrediction& p, Half half) {
      return in_half(p.position, static_cast<int64_t>(genome[p.record].letters.size()), half);
    };
    std::vector<std::pair<std::string, std::vector<ReliabilityRow>>> series;
    for (const Half half : folds) {
      TssCalibration fit = fit_tss_calibration(predictions, genome, half, min_step);
      int64_t fitted = 0;
      for (const LabelledPrediction& p : predictions) fitted += in(p, half) ? 1 : 0;
      char note[512];
      std::snprintf(note, sizeof note,
                    "p_tss: share of predictions within %lld nt of a mapped start on their "
                    "strand, fitted by value (pooled adjacent violators, steps of at least %lld)",
                    static_cast<long long>(kOnStartReach), static_cast<long long>(min_step));
      fit.notes.push_back(note);
      fit.notes.push_back("genome " + values.at("genome") + ", map " + values.at("tss") +
                          (annotation ? ", annotation " + values.at("annotation") : std::string()) +
                          ", half " + half_name(half));
      std::snprintf(note, sizeof note, "threshold %g, min-distance %d, %lld predictions fitted",
                    static_cast<double>(settings.threshold), settings.min_distance,
                    static_cast<long long>(fitted));
      fit.notes.push_back(note);
      std::printf(
          "fitted on %lld predictions (half %s), %zu curve%s:", static_cast<long long>(fitted),
          half_name(half), fit.curves.size(), fit.curves.size() == 1 ? "" : "s");
      for (const auto& [name, steps] : fit.curves) {
        std::printf(" %s (%zu steps)", name.c_str(), steps.size());
      }
      std::printf("\n");
      if (values.count("out") > 0) {
        write_tss_calibration(fit, values.at("out"));
        std::printf("wrote %s/%s\n", values.at("out").c_str(), kTssCalibrationFileName);
      }
      const Half other = half == Half::first    ? Half::second
                         : half == Half::second ? Half::first
                                                : Half::whole;
      std::vector<LabelledPrediction> tested;
      for (const LabelledPrediction& p : predictions) {
        if (in(p, other) && p.value >= test_from) tested.push_back(p);
      }
      const std::vector<ReliabilityRow> rows = reliability_table(fit, tested);
      std::printf("reliability on %s (%zu predictions%s), tenths by p_tss:\n",
                  half == Half::whole ? "the same predictions (in sample)"
                                      : (std::string("the ") + half_name(other) + " half").c_str(),
                  tested.size(),
                  values.count("test-threshold") > 0
                      ? (" of value " + values.at("test-threshold") + " or more").c_str()
                      : "");
      std::fputs(reliability_text(rows).c_str(), stdout);
      const std::string title = values.count("title") > 0 ? values.at("title") : values.at("tss");
      series.push_back({title + ", tested on the " + half_name(other) + " half", rows});
    }
    if (values.count("svg") > 0) {
      write_text(values.at("svg"), reliability_svg(series));
      std::printf("wrote %s\n", values.at("svg").c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quvel-train: %s\n", e.what());
    return 1;
  }
}

}  // namespace quvel
