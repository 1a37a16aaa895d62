// quvel-train: writes the model files, or cross-validates the method.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "records/records.h"
#include "train/train.h"

namespace {

using namespace quvel;

constexpr const char* kUsage =
    "usage: quvel-train train --promoters TSV --sites TSV --background FASTA --out DIR [options]\n"
    "       quvel-train eval  --promoters TSV --sites TSV --background FASTA [--svg FILE] [options]\n"
    "inputs:\n"
    "  --promoters TSV      aligned promoters (class +) and non-promoters (class -),\n"
    "                       columns named class and sequence\n"
    "  --start-column N     column of the transcription start in the alignment (51)\n"
    "  --sites TSV          aligned binding sites (palindromic, e.g. CRP)\n"
    "  --site-column NAME   column of the sites (site_22nt)\n"
    "  --background FASTA   genome for flanks and negative windows (one record)\n"
    "training options:\n"
    "  --seed N             (1)\n"
    "  --fp-per-10kb X      predictions per 10 kb of random sequence at 0.2 (0.85)\n"
    "  --calibration-length N  random letters used to place the threshold (2000000)\n"
    "  --upstream W --downstream W --spacer W   element widths (6 6 6)\n"
    "  --element-iterations N   refinement rounds of the elements (10)\n"
    "  --composition        elements as the base composition of their regions\n"
    "  --pseudocount A      pseudocount per matrix column (1)\n"
    "  --hard-rounds N --hard-fraction F   refits on the best-scoring negatives (2 0.02)\n"
    "  --sites-kept N       site words kept, each with its reverse complement (8)\n"
    "  --site-name NAME     name written in bs.list (CRP)\n"
    "  --boxes-only         the baseline: -10 and -35 matrices alone\n"
    "  --lda                Fisher's LDA and log-ratio position tables instead of the\n"
    "                       ranking fit of the discriminant and the tables\n"
    "  --rank-contexts N    genomic contexts per promoter in the ranking fit (10)\n"
    "  --rank-ridge X       ridge of the ranking fit (1)\n"
    "  --rank-random X      letters of random sequence each start competes with (10000)\n"
    "  --rank-box-rounds N  rounds of the ranking fit that refine the box matrices (0)\n"
    "evaluation options:\n"
    "  --folds K (10)  --embeddings N (5)  --min-orf NT (900)  --random-records N (200)\n";

[[noreturn]] void usage_error(const std::string& why) {
  if (!why.empty()) write_line(kStdoutChannel, "quvel-train: " + why);
  std::string text(kUsage);
  text.pop_back();
  write_line(kStdoutChannel, text);
  end_run(1);
}

struct Args {
  std::map<std::string, std::string> values;
  bool boxes_only = false;
  bool composition = false;
  bool lda = false;

  std::string need(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) usage_error("missing --" + key);
    return it->second;
  }
  std::string get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long long integer(const std::string& key, long long fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0') usage_error("--" + key + " needs an integer");
    return v;
  }
  double real(const std::string& key, double fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (it->second.empty() || *end != '\0') usage_error("--" + key + " needs a number");
    return v;
  }
};

Args parse(int argc, char** argv) {
  static const char* kKeys[] = {"promoters", "start-column", "sites", "site-column", "background",
                                "out", "seed", "fp-per-10kb", "calibration-length", "upstream",
                                "downstream", "spacer", "element-iterations", "sites-kept",
                                "site-name", "pseudocount", "hard-rounds", "hard-fraction", "folds", "embeddings", "min-orf", "random-records",
                                "svg", "rank-contexts", "rank-ridge", "rank-random", "rank-box-rounds"};
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--boxes-only") {
      a.boxes_only = true;
      continue;
    }
    if (arg == "--lda") {
      a.lda = true;
      continue;
    }
    if (arg == "--composition") {
      a.composition = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) usage_error("unexpected argument " + arg);
    const std::string key = arg.substr(2);
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) usage_error("unknown option " + arg);
    if (i + 1 >= argc) usage_error(arg + " needs a value");
    a.values[key] = argv[++i];
  }
  return a;
}

TrainOptions train_options(const Args& a) {
  TrainOptions o;
  o.seed = static_cast<uint64_t>(a.integer("seed", 1));
  o.fp_per_10kb = a.real("fp-per-10kb", o.fp_per_10kb);
  o.calibration_length = a.integer("calibration-length", o.calibration_length);
  o.upstream_width = static_cast<int32_t>(a.integer("upstream", o.upstream_width));
  o.downstream_width = static_cast<int32_t>(a.integer("downstream", o.downstream_width));
  o.spacer_width = static_cast<int32_t>(a.integer("spacer", o.spacer_width));
  o.element_iterations = static_cast<int32_t>(a.integer("element-iterations", o.element_iterations));
  o.max_sites = static_cast<int32_t>(a.integer("sites-kept", o.max_sites));
  o.site_name = a.get("site-name", o.site_name);
  o.pseudocount = a.real("pseudocount", o.pseudocount);
  if (o.pseudocount <= 0) usage_error("--pseudocount must be positive");
  o.hard_rounds = static_cast<int32_t>(a.integer("hard-rounds", o.hard_rounds));
  o.hard_fraction = a.real("hard-fraction", o.hard_fraction);
  o.boxes_only = a.boxes_only;
  o.composition_elements = a.composition;
  o.rank_fit = !a.lda;
  o.rank_contexts = static_cast<int32_t>(a.integer("rank-contexts", o.rank_contexts));
  o.rank_ridge = a.real("rank-ridge", o.rank_ridge);
  o.rank_box_rounds = static_cast<int32_t>(a.integer("rank-box-rounds", o.rank_box_rounds));
  if (o.rank_box_rounds < 0) usage_error("--rank-box-rounds must not be negative");
  o.rank_random_per_context = a.real("rank-random", o.rank_random_per_context);
  if (o.rank_contexts < 1 || !(o.rank_ridge > 0) || !(o.rank_random_per_context >= 0))
    usage_error("--rank-contexts must be positive, --rank-ridge positive, --rank-random not negative");
  if (o.fp_per_10kb <= 0) usage_error("--fp-per-10kb must be positive");
  if (o.calibration_length < 10000) usage_error("--calibration-length must be at least 10000");
  if (o.hard_rounds < 0 || !(o.hard_fraction > 0 && o.hard_fraction <= 1))
    usage_error("--hard-rounds must not be negative and --hard-fraction must lie in (0, 1]");
  if (o.element_iterations < 0) usage_error("--element-iterations must not be negative");
  if (o.max_sites < 0) usage_error("--sites-kept must not be negative");
  if (o.site_name.empty() || o.site_name.size() > 6) usage_error("--site-name takes 1 to 6 characters");
  return o;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void say(const std::string& line) { write_line(kStdoutChannel, line); }

int run_train(const Args& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  const std::string out = a.need("out");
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

int run_eval(const Args& a, const TrainInputs& in) {
  const TrainOptions opt = train_options(a);
  EvalOptions eo;
  eo.folds = static_cast<int32_t>(a.integer("folds", eo.folds));
  eo.embeddings = static_cast<int32_t>(a.integer("embeddings", eo.embeddings));
  eo.min_orf = static_cast<int32_t>(a.integer("min-orf", eo.min_orf));
  eo.random_records = static_cast<int32_t>(a.integer("random-records", eo.random_records));
  if (eo.embeddings < 1 || eo.random_records < 1 || eo.min_orf < 6) usage_error("bad evaluation option");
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
  if (argc < 2) usage_error("");
  const std::string command = argv[1];
  if (command != "train" && command != "eval") usage_error("unknown command " + command);
  const Args a = parse(argc, argv);
  try {
    TrainInputs in;
    in.aligned = read_aligned(a.need("promoters"), static_cast<int32_t>(a.integer("start-column", 51)));
    in.sites = read_sites(a.need("sites"), a.get("site-column", "site_22nt"));
    const Sequence background = read_background(a.need("background"));
    in.background = &background;
    end_run(command == "train" ? run_train(a, in) : run_eval(a, in));
  } catch (const std::exception& e) {
    write_line(kStderrChannel, std::string("quvel-train: ") + e.what());
    end_run(1);
  }
}
