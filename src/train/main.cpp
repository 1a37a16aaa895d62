// quvel-train: writes the model files, or cross-validates the method.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "records/file_identity.h"
#include "records/records.h"
#include "scan/genes.h"
#include "train/assess.h"
#include "train/calibrate.h"
#include "train/options.h"
#include "train/train.h"
#include "train/tss_eval.h"
#include "train/tss_fit.h"
#include "train/tss_map.h"
#include "train/tss_train.h"

namespace {

using namespace quvel;

// What the front end says about a bad command line: one line on standard
// error and a pointer to --help.
[[noreturn]] void usage_error(const std::string& why) {
  write_line(kStderrChannel, "quvel-train: " + why);
  write_line(kStderrChannel, "Try 'quvel-train --help' for more information.");
  end_run(2);
}

// The folder for the model files: made when missing, with its parents.
void make_out_dir(const std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(out, ec)) return;
  if (fs::exists(fs::symlink_status(out, ec))) {
    throw std::runtime_error("cannot write the model into " + out +
                             ": it exists and is not a folder");
  }
  fs::create_directories(out, ec);
  if (ec) throw std::runtime_error("cannot create the folder " + out + ": " + ec.message());
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void say(const std::string& line) { write_line(kStdoutChannel, line); }

// A line on standard error about a step that may take a while.
void progress(const std::string& step) { write_line(kStderrChannel, "quvel-train: " + step); }

// The files a run reads and those it writes, each with its option: an
// output that is one of the inputs is refused before anything is read.
const char* const kInputOptions[] = {"promoters", "sites", "background", "tss", "genome", "genes"};

void check_outputs(const CommandLine& a) {
  std::vector<std::string> inputs;
  for (const char* key : kInputOptions) {
    const std::string path = a.get(key, "");
    if (!path.empty()) inputs.push_back(path);
  }
  std::vector<std::string> outputs;
  if (a.command == "train") {
    for (int k = kLdfbFile; k <= kSiteListFile; ++k) {
      outputs.push_back(model_file_path(a.need("out"), k));
    }
  } else {
    for (const char* key : {"svg", "info-svg", "per-promoter"}) {
      const std::string path = a.get(key, "");
      if (!path.empty()) outputs.push_back(path);
    }
  }
  for (const std::string& output : outputs) {
    if (const std::string* input = input_replaced_by(output, inputs)) {
      throw UsageError("the output file '" + output + "' is the input file '" + *input + "'");
    }
  }
}

int write_trained(const CommandLine& a, const TrainInputs& in, const TrainOptions& opt) {
  const std::string out = a.need("out");
  make_out_dir(out);
  check_model_targets(out);
  TrainLog log;
  const Model m = train_model(in, opt, &log);
  // Written whole or not at all, and read back before it replaces anything.
  write_model(m, out);
  for (const auto& n : log.notes) say(n);
  std::string coefficients = "coefficients:";
  for (int k = 0; k <= m.ncoef; ++k) coefficients += " " + fixed(m.cdf[k], 4);
  say(coefficients);
  say("sites: " + std::to_string(m.sites.size()) + " words");
  say("wrote " + out + "/ldfb.zel, five.mat, bs.list (read back by loadmod: identical)");
  return 0;
}

int run_train(const CommandLine& a, const TrainInputs& in) {
  return write_trained(a, in, train_options(a));
}

// What a map gives for training, read from the files the options name.
struct MapInputs {
  std::vector<GenomeRecord> genome;
  TssMap map;
};

MapInputs read_map_inputs(const CommandLine& a) {
  MapInputs m;
  progress("reading the genome " + a.need("genome"));
  m.genome = read_genome(a.need("genome"));
  m.map = read_tss_map(a.need("tss"), m.genome);
  return m;
}

std::string percent(double share) { return fixed(100.0 * share, 1) + "%"; }

int run_train_map(const CommandLine& a) {
  TrainOptions opt = tss_train_options(train_options(a), a.values.count("box-quantile") > 0,
                                       a.values.count("rank-genomic-share") > 0);
  const MapInputs m = read_map_inputs(a);
  const Half half = a.values.count("half") ? parse_half(a.need("half")) : Half::whole;
  TssWindowRules rules;
  rules.context_length = opt.rank_context_length;
  rules.context_flank = opt.rank_flank;
  TssTrainingSet set = tss_training_set(m.genome, m.map, half, rules);
  say("map: " + std::to_string(m.map.starts()) + " starts (" + std::to_string(m.map.duplicates) +
      " lines repeat one), " + std::to_string(set.in_half) + " in the " +
      (half == Half::whole ? std::string("genome") : a.need("half") + " half"));
  say("windows: " + std::to_string(set.aligned.promoters.size()) + " kept; left out " +
      std::to_string(set.close) + " closer than " + std::to_string(rules.min_gap) +
      " nt to a kept start, " + std::to_string(set.near_end) +
      " at a record's end or the half's, " + std::to_string(set.not_acgt) +
      " with a letter other than ACGT; " + std::to_string(set.contexts.size()) + " own contexts");
  if (!a.values.count("box10") || !a.values.count("box35")) {
    progress("finding the boxes in " + std::to_string(set.aligned.promoters.size()) + " windows");
    const BoxSeeds seeds = find_box_seeds(set.aligned.promoters, set.background, opt.seed);
    if (!a.values.count("box10")) opt.seed10 = seeds.box10;
    if (!a.values.count("box35")) opt.seed35 = seeds.box35;
    say("boxes found: -10 " + seeds.box10 + " (in " + percent(seeds.share10) + " of the windows, " +
        fixed(seeds.bits10, 1) + " bits), -35 " + seeds.box35 + " (" + percent(seeds.share35) +
        ", " + fixed(seeds.bits35, 1) + " bits)");
  }
  TrainInputs in;
  in.aligned = std::move(set.aligned);
  if (a.values.count("sites")) {
    in.sites = read_sites(a.need("sites"), a.get("site-column", "site_22nt"));
  }
  in.background = &set.background;
  in.contexts = std::move(set.contexts);
  progress("training on " + std::to_string(in.aligned.promoters.size()) + " windows");
  const int status = write_trained(a, in, opt);
  // A model trained from a map gets its p_tss curve from the same half.
  const std::string out = a.need("out");
  progress("fitting p_tss on the model's predictions in the training half");
  SearchSettings settings;
  settings.threshold = kDefaultFitThreshold;
  const std::vector<LabelledPrediction> predictions =
      labelled_predictions(read_model(out), m.genome, m.map, nullptr, settings,
                           static_cast<int>(a.integer("threads", 1, 1, 64)));
  TssCalibration fit = fit_tss_calibration(predictions, m.genome, half, kDefaultMinStep);
  fit.notes.push_back("p_tss: share of predictions within " + std::to_string(kOnStartReach) +
                      " nt of a mapped start on their strand, by value (pooled adjacent "
                      "violators, steps of at least " +
                      std::to_string(kDefaultMinStep) + ")");
  fit.notes.push_back("fitted at training on the map " + a.need("tss") + ", genome " +
                      a.need("genome") + ", half " + a.get("half", "whole"));
  write_tss_calibration(fit, out);
  say("wrote " + out + "/" + kTssCalibrationFileName + " (p_tss by value, " +
      std::to_string(fit.curves.at(kAnyPlace).size()) + " steps; quvel-train calibrate refits it)");
  return status;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

// The report alone goes to standard output; the progress and the files
// written are told on standard error.
int run_eval(const CommandLine& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  AssessOptions eo = eval_options(a);
  eo.progress = [](int32_t done, int32_t total) {
    progress(std::to_string(done) + " of " + std::to_string(total) + " folds done");
  };
  const Assessment r = assess(in, opt, eo);
  std::string report = assessment_report(r);
  report.pop_back();
  say(report);
  for (const char* key : {"svg", "info-svg", "per-promoter"}) {
    const std::string path = a.get(key, "");
    if (path.empty()) continue;
    const std::string k = key;
    write_text(path, k == "svg"        ? assessment_roc_svg(r)
                     : k == "info-svg" ? information_svg(r)
                                       : per_promoter_table(r));
    progress("wrote " + path);
  }
  return 0;
}

// The model the map's figures are compared with: --shipped, else the model
// installed with the programs, else (in the build tree) the source's.
std::string shipped_model_dir(const CommandLine& a) {
  if (a.values.count("shipped")) return a.need("shipped");
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && self.is_absolute()) {
    const fs::path installed = (self.parent_path() / QUVEL_TRAIN_MODEL_FROM_BIN).lexically_normal();
    if (fs::exists(installed / "ldfb.zel", error)) return installed.string();
  }
  return QUVEL_TRAIN_SOURCE_MODEL;
}

int run_eval_map(const CommandLine& a) {
  const TrainOptions opt = tss_train_options(train_options(a), a.values.count("box-quantile") > 0,
                                             a.values.count("rank-genomic-share") > 0);
  const AssessOptions eo = eval_options(a);
  const MapInputs m = read_map_inputs(a);
  std::vector<GeneStart> genes;
  if (a.values.count("genes")) {
    for (const scan::Gene& g : scan::read_genes(a.need("genes"))) {
      genes.push_back({g.record, g.first(), g.strand == scan::Strand::minus});
    }
  }
  const std::string shipped_dir = shipped_model_dir(a);
  const Model shipped = read_model(shipped_dir);
  TssEvalOptions o;
  o.threads = eo.threads;
  o.bootstrap = eo.bootstrap;
  o.seed = opt.seed;
  o.progress = progress;
  o.find_boxes = !a.values.count("box10") && !a.values.count("box35");
  const TssEvaluation e = evaluate_tss(m.genome, m.map, genes, shipped, opt, o);
  say("map " + a.need("tss") + " on " + a.need("genome") + "; shipped model " + shipped_dir);
  std::string report = tss_evaluation_report(e, o);
  report.pop_back();
  say(report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  start_up(WriteSignals::default_action);  // a closed pipe ends it, as it does other tools
  if (argc > 1 && std::string(argv[1]) == "calibrate") {
    std::fflush(stdout);
    end_run(calibrate_main(std::vector<std::string>(argv + 2, argv + argc)));
  }
  CommandLine line;
  int32_t start_column = 0;
  try {
    line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (line.help) {
      std::string text = usage_text();
      text.pop_back();
      write_line(kStdoutChannel, text);
      end_run(0);
    }
    if (line.version) {
      std::string text = version_text();
      text.pop_back();
      write_line(kStdoutChannel, text);
      end_run(0);
    }
    // Every number is checked before any input is read.
    train_options(line);
    if (line.command == "eval") eval_options(line);
    start_column = static_cast<int32_t>(line.integer("start-column", 51, 1, 100000));
    check_outputs(line);
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  try {
    if (line.values.count("tss")) {
      end_run(line.command == "train" ? run_train_map(line) : run_eval_map(line));
    }
    TrainInputs in;
    in.aligned = read_aligned(line.need("promoters"), start_column);
    in.sites = read_sites(line.need("sites"), line.get("site-column", "site_22nt"));
    const Sequence background = read_background(line.need("background"));
    in.background = &background;
    end_run(line.command == "train" ? run_train(line, in) : run_eval(line, in));
  } catch (const std::exception& e) {
    write_line(kStderrChannel, std::string("quvel-train: ") + e.what());
    end_run(1);
  }
}
