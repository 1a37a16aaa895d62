// quvel-train: writes the model files, or cross-validates the method.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "records/records.h"
#include "train/options.h"
#include "train/train.h"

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
  if (fs::exists(fs::symlink_status(out, ec)))
    throw std::runtime_error("cannot write the model into " + out + ": it exists and is not a folder");
  fs::create_directories(out, ec);
  if (ec) throw std::runtime_error("cannot create the folder " + out + ": " + ec.message());
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void say(const std::string& line) { write_line(kStdoutChannel, line); }

int run_train(const CommandLine& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  const std::string out = a.need("out");
  make_out_dir(out);
  TrainLog log;
  const Model m = train_model(in, opt, &log);
  write_model(m, out);
  const Model back = read_model(out);
  std::string why;
  if (!same_model(m, back, &why)) throw std::runtime_error("model read back differs at " + why);
  for (const auto& n : log.notes) say(n);
  std::string coefficients = "coefficients:";
  for (int k = 0; k <= m.ncoef; ++k) coefficients += " " + fixed(m.cdf[k], 4);
  say(coefficients);
  say("sites: " + std::to_string(m.sites.size()) + " words");
  say("wrote " + out + "/ldfb.zel, five.mat, bs.list (read back by loadmod: identical)");
  return 0;
}

int run_eval(const CommandLine& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  const EvalOptions eo = eval_options(a);
  const EvalResult r = evaluate(in, opt, eo);
  say(std::to_string(eo.folds) + "-fold cross-validation: " + std::to_string(in.aligned.promoters.size()) +
      " promoters, " + std::to_string(r.contexts) + " held-out contexts of " +
      std::to_string(eo.context_length) + " letters (" + std::to_string(eo.embeddings) +
      " genomic contexts each)");
  say("backgrounds: " + std::to_string(r.random_length) + " letters of uniform random sequence; " +
      std::to_string(r.coding_length) + " letters in " + std::to_string(r.orfs) +
      " open reading frames of at least " + std::to_string(eo.min_orf) + " nt (both strands, sense)");
  say("threshold  sens%  random/10kb  coding/10kb |  base sens%  random/10kb  coding/10kb");
  for (size_t t = 0; t < r.model.size(); ++t) {
    const CurvePoint& m = r.model[t];
    const CurvePoint& b = r.baseline[t];
    char buf[200];
    std::snprintf(buf, sizeof buf, "%9.2f  %5.1f  %11.2f  %11.2f |  %10.1f  %11.2f  %11.2f%s",
                  m.threshold, 100 * m.sensitivity, m.random_per_10kb, m.coding_per_10kb,
                  100 * b.sensitivity, b.random_per_10kb, b.coding_per_10kb,
                  m.threshold == kThreshold ? "   <- 0.2" : "");
    say(buf);
  }
  for (double fp : {0.5, 1.0, 2.0}) {
    say("at " + fixed(fp, 1) + " predictions per 10 kb of random sequence: sensitivity " +
        fixed(100 * sensitivity_at(r.model, fp, false), 1) + "% (baseline " +
        fixed(100 * sensitivity_at(r.baseline, fp, false), 1) + "%)");
  }
  for (double fp : {1.0, 2.0, 5.0}) {
    say("at " + fixed(fp, 1) + " predictions per 10 kb of long ORFs: sensitivity " +
        fixed(100 * sensitivity_at(r.model, fp, true), 1) + "% (baseline " +
        fixed(100 * sensitivity_at(r.baseline, fp, true), 1) + "%)");
  }
  // The same held-out promoters and models with easier flanks. The figures
  // above, with genomic flanks, are the measure; these show how much of the
  // difficulty the flanks bring.
  auto with_flanks = [](std::vector<CurvePoint> curve, bool orf) {
    for (CurvePoint& p : curve) p.sensitivity = orf ? p.sensitivity_orf_flanks : p.sensitivity_random_flanks;
    return curve;
  };
  say("for comparison only, the same held-out promoters with other flanks (" +
      std::to_string(r.orf_contexts) + " contexts inside long ORFs, " + std::to_string(r.random_contexts) +
      " in uniform random letters):");
  for (bool orf : {true, false}) {
    const char* what = orf ? "  flanks from long ORF interiors" : "  uniform random flanks";
    const auto model = with_flanks(r.model, orf), base = with_flanks(r.baseline, orf);
    double at_threshold = 0, base_at_threshold = 0, lowest = 0, base_lowest = 0;
    for (size_t t = 0; t < model.size(); ++t) {
      if (model[t].threshold == kThreshold) at_threshold = model[t].sensitivity, base_at_threshold = base[t].sensitivity;
      lowest = std::max(lowest, model[t].sensitivity);
      base_lowest = std::max(base_lowest, base[t].sensitivity);
    }
    say(std::string(what) + ": at 0.2 " + fixed(100 * at_threshold, 1) + "% (baseline " +
        fixed(100 * base_at_threshold, 1) + "%); at 1.0 per 10 kb of random sequence " +
        fixed(100 * sensitivity_at(model, 1.0, false), 1) + "% (baseline " +
        fixed(100 * sensitivity_at(base, 1.0, false), 1) + "%); highest on the grid " +
        fixed(100 * lowest, 1) + "% (baseline " + fixed(100 * base_lowest, 1) + "%)");
  }
  const std::string svg = a.get("svg", "");
  if (!svg.empty()) {
    std::ofstream f(svg, std::ios::binary | std::ios::trunc);
    f << roc_svg(r);
    f.close();
    if (!f) throw std::runtime_error("cannot write " + svg);
    say("wrote " + svg);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  start_up();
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
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  try {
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
