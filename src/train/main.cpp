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
#include "train/assess.h"
#include "train/calibrate.h"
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
    for (int k = kLdfbFile; k <= kSiteListFile; ++k)
      outputs.push_back(model_file_path(a.need("out"), k));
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

int run_train(const CommandLine& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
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

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

// What eval says on the way, on standard error: its report alone goes to
// standard output.
void tell(const std::string& line) { write_line(kStderrChannel, "quvel-train: " + line); }

int run_eval(const CommandLine& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  AssessOptions eo = eval_options(a);
  eo.progress = [](int32_t done, int32_t total) {
    tell(std::to_string(done) + " of " + std::to_string(total) + " folds done");
  };
  const Assessment r = assess(in, opt, eo);
  std::string report = assessment_report(r);
  report.pop_back();
  say(report);
  for (const char* key : {"svg", "info-svg", "per-promoter"}) {
    const std::string path = a.get(key, "");
    if (path.empty()) continue;
    const std::string k = key;
    write_text(path, k == "svg" ? assessment_roc_svg(r) : k == "info-svg" ? information_svg(r) : per_promoter_table(r));
    tell("wrote " + path);
  }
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
