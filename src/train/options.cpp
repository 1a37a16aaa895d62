#include "train/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#ifndef QUVEL_VERSION
#define QUVEL_VERSION "unknown"
#endif

namespace quvel {

namespace {

// Options that take a value, and the commands they belong to.
struct Known {
  const char* name;
  bool train;
  bool eval;
};
constexpr Known kValued[] = {
    {"promoters", true, true},
    {"start-column", true, true},
    {"sites", true, true},
    {"site-column", true, true},
    {"background", true, true},
    {"out", true, false},
    {"seed", true, true},
    {"fp-per-10kb", true, true},
    {"calibration-length", true, true},
    {"upstream", true, true},
    {"downstream", true, true},
    {"spacer", true, true},
    {"element-iterations", true, true},
    {"sites-kept", true, true},
    {"site-name", true, true},
    {"pseudocount", true, true},
    {"hard-rounds", true, true},
    {"hard-fraction", true, true},
    {"rank-contexts", true, true},
    {"rank-ridge", true, true},
    {"rank-random", true, true},
    {"rank-box-rounds", true, true},
    {"rank-native", true, true},
    {"box10", true, true},
    {"box35", true, true},
    {"per-promoter", false, true},
    {"folds", false, true},
    {"embeddings", false, true},
    {"min-orf", false, true},
    {"random-records", false, true},
    {"svg", false, true},
    {"info-svg", false, true},
    {"mismatches", false, true},
    {"bootstrap", false, true},
    {"threads", true, true},
    {"repeats", false, true},
    {"tss", true, true},
    {"genome", true, true},
    {"half", true, false},
    {"genes", false, true},
    {"shipped", false, true},
    {"box-quantile", true, true},
    {"rank-genomic-share", true, true},
};
constexpr const char* kFlags[] = {"boxes-only", "lda", "composition", "rank-genomic"};

const Known* valued(const std::string& name) {
  for (const Known& k : kValued) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

std::string range_text(double low, double high, bool open_low) {
  auto number = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return (open_low ? "more than " + number(low) + " and at most "
                   : "from " + number(low) + " to ") +
         number(high);
}

// A value as an error message shows it: control characters as \n, \t
// or \xHH, so that the message stays one line.
std::string shown_value(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : value) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

bool CommandLine::has(const std::string& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const std::string& CommandLine::need(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) throw UsageError("missing --" + key);
  return it->second;
}

std::string CommandLine::get(const std::string& key, const std::string& fallback) const {
  auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

int64_t CommandLine::integer(const std::string& key, int64_t fallback, int64_t low,
                             int64_t high) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  const std::string& text = it->second;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading blanks and takes a sign; only plain digits with an
  // optional sign count here.
  const bool plain = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                       ((text[0] == '-' || text[0] == '+') && text.size() > 1 &&
                                        std::isdigit(static_cast<unsigned char>(text[1]))));
  if (!plain || *end != '\0' || errno == ERANGE || v < low || v > high) {
    throw UsageError("invalid value '" + text + "' for --" + key + " (an integer from " +
                     std::to_string(low) + " to " + std::to_string(high) + " expected)");
  }
  return v;
}

double CommandLine::real(const std::string& key, double fallback, double low, double high,
                         bool open_low) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  const std::string& text = it->second;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const bool plain = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
  const bool in_range = std::isfinite(v) && (open_low ? v > low : v >= low) && v <= high;
  if (!plain || *end != '\0' || errno == ERANGE || !in_range) {
    throw UsageError("invalid value '" + text + "' for --" + key + " (a number " +
                     range_text(low, high, open_low) + " expected)");
  }
  return v;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  size_t i = 0;
  if (i < args.size() && args[i].rfind("-", 0) != 0) line.command = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      line.help = true;
      continue;
    }
    if (arg == "-V" || arg == "--version") {
      line.version = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      throw UsageError("unexpected argument '" + arg + "'");
    }
    std::string name = arg.substr(2), value;
    const size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) value = name.substr(eq + 1), name.erase(eq);
    if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags)) {
      if (inline_value) throw UsageError("option '--" + name + "' takes no value");
      if (!line.has(name)) line.flags.push_back(name);
      continue;
    }
    if (!valued(name)) throw UsageError("unrecognized option '--" + name + "'");
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError("option '--" + name + "' requires a value");
      value = args[++i];
    }
    if (line.values.count(name)) throw UsageError("option '--" + name + "' given twice");
    line.values[name] = value;
  }
  if (line.help || line.version) return line;
  if (line.command.empty()) throw UsageError("no command (train or eval)");
  if (line.command != "train" && line.command != "eval") {
    throw UsageError("unknown command '" + line.command + "' (train or eval)");
  }
  const bool train = line.command == "train";
  for (const auto& [name, value] : line.values) {
    const Known* k = valued(name);
    if (train ? !k->train : !k->eval) {
      throw UsageError("option '--" + name + "' belongs to " + (train ? "eval" : "train") +
                       ", not " + line.command);
    }
    if (value.empty()) throw UsageError("empty value for --" + name);
  }
  if (line.values.count("tss")) {
    // A map of starts and its genome take the place of the aligned inputs.
    line.need("genome");
    for (const char* key : {"promoters", "background", "start-column"}) {
      if (line.values.count(key)) {
        throw UsageError(std::string("--") + key + " and --tss exclude each other");
      }
    }
    const std::string half = line.get("half", "first");
    if (half != "first" && half != "second") {
      throw UsageError("invalid value '" + half + "' for --half (first or second expected)");
    }
  } else {
    for (const char* key : {"genome", "half", "genes", "shipped"}) {
      if (line.values.count(key)) throw UsageError(std::string("--") + key + " needs --tss");
    }
    for (const char* key : {"promoters", "sites", "background"}) line.need(key);
  }
  if (train) line.need("out");
  return line;
}

TrainOptions train_options(const CommandLine& a) {
  TrainOptions o;
  o.seed = static_cast<uint64_t>(a.integer("seed", 1, 0, INT64_MAX));
  o.fp_per_10kb = a.real("fp-per-10kb", o.fp_per_10kb, 0, 1e4, true);
  o.calibration_length = a.integer("calibration-length", o.calibration_length, 10000, 1000000000);
  o.upstream_width = static_cast<int32_t>(a.integer("upstream", o.upstream_width, 1, kMaxColumns));
  o.downstream_width =
      static_cast<int32_t>(a.integer("downstream", o.downstream_width, 1, kMaxColumns));
  o.spacer_width = static_cast<int32_t>(a.integer("spacer", o.spacer_width, 1, kMaxColumns));
  o.element_iterations =
      static_cast<int32_t>(a.integer("element-iterations", o.element_iterations, 0, 1000));
  o.max_sites = static_cast<int32_t>(a.integer("sites-kept", o.max_sites, 0, 1000));
  o.site_name = a.get("site-name", o.site_name);
  // bs.list holds the name in a fixed field of one line: a control
  // character (a line break, a tab) would break the line or the columns.
  const bool printable = std::none_of(o.site_name.begin(), o.site_name.end(),
                                      [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (!printable) {
    throw UsageError("invalid value '" + shown_value(o.site_name) +
                     "' for --site-name (a control character cannot be written into bs.list)");
  }
  if (o.site_name.size() > 6) {
    throw UsageError("invalid value '" + o.site_name +
                     "' for --site-name (1 to 6 characters expected)");
  }
  o.pseudocount = a.real("pseudocount", o.pseudocount, 0, 1e6, true);
  o.hard_rounds = static_cast<int32_t>(a.integer("hard-rounds", o.hard_rounds, 0, 100));
  o.hard_fraction = a.real("hard-fraction", o.hard_fraction, 0, 1, true);
  o.box_null_quantile = a.real("box-quantile", o.box_null_quantile, 0, 1);
  o.rank_shared_genomic = a.has("rank-genomic");
  o.threads = static_cast<int32_t>(a.integer("threads", o.threads, 1, 64));
  o.rank_genomic_share = a.real("rank-genomic-share", o.rank_genomic_share, 0, 1);
  o.boxes_only = a.has("boxes-only");
  o.composition_elements = a.has("composition");
  o.rank_fit = !a.has("lda");
  o.rank_contexts = static_cast<int32_t>(a.integer("rank-contexts", o.rank_contexts, 1, 1000));
  o.rank_ridge = a.real("rank-ridge", o.rank_ridge, 0, 1e9, true);
  o.rank_box_rounds = static_cast<int32_t>(a.integer("rank-box-rounds", o.rank_box_rounds, 0, 100));
  o.rank_random_per_context = a.real("rank-random", o.rank_random_per_context, 0, 1e9);
  o.rank_native = static_cast<int32_t>(a.integer("rank-native", o.rank_native, 0, 100));
  for (const auto& [key, seed] : {std::pair{"box10", &o.seed10}, std::pair{"box35", &o.seed35}}) {
    *seed = a.get(key, *seed);
    const bool letters = seed->find_first_not_of("ACGTN") == std::string::npos;
    if (!letters || seed->size() > static_cast<size_t>(kMaxColumns)) {
      throw UsageError("invalid value '" + *seed + "' for --" + key +
                       " (1 to 15 of the letters A, C, G, T, N expected)");
    }
  }
  return o;
}

AssessOptions eval_options(const CommandLine& a) {
  AssessOptions eo;
  eo.folds = static_cast<int32_t>(a.integer("folds", eo.folds, 2, 1000));
  eo.embeddings = static_cast<int32_t>(a.integer("embeddings", eo.embeddings, 1, 1000));
  eo.min_orf = static_cast<int32_t>(a.integer("min-orf", eo.min_orf, 6, 10000000));
  eo.random_records =
      static_cast<int32_t>(a.integer("random-records", eo.random_records, 1, 100000));
  eo.max_mismatches = static_cast<int32_t>(a.integer("mismatches", eo.max_mismatches, 0, 5));
  eo.bootstrap = static_cast<int32_t>(a.integer("bootstrap", eo.bootstrap, 1, 1000000));
  eo.threads = static_cast<int32_t>(a.integer("threads", eo.threads, 1, 64));
  eo.repeats = static_cast<int32_t>(a.integer("repeats", eo.repeats, 1, 100));
  return eo;
}

std::string usage_text() {
  return "Usage: quvel-train train --promoters TSV --sites TSV --background FASTA --out DIR "
         "[OPTION]...\n"
         "       quvel-train eval  --promoters TSV --sites TSV --background FASTA [--svg FILE] "
         "[OPTION]...\n"
         "       quvel-train train --tss BED --genome FASTA --out DIR [--half first|second] "
         "[OPTION]...\n"
         "       quvel-train eval  --tss BED --genome FASTA [--genes GFF3] [OPTION]...\n"
         "       quvel-train calibrate --model DIR --tss MAP.bed --genome FASTA [--half "
         "first|second|both]\n"
         "                 [--annotation GFF3|BED] [--out DIR] [--svg FILE]: the p_tss file (see "
         "the man page)\n"
         "Train quvel's model files (ldfb.zel, five.mat, bs.list) into DIR, or cross-validate\n"
         "the training procedure. Options take a value as '--name VALUE' or '--name=VALUE'.\n"
         "\n"
         "Inputs:\n"
         "  --promoters TSV         aligned promoters (class +) and non-promoters (class -),\n"
         "                          columns named class and sequence\n"
         "  --start-column N        column of the transcription start in the alignment (51)\n"
         "  --sites TSV             aligned binding sites (palindromic, e.g. CRP)\n"
         "  --site-column NAME      column of the sites (site_22nt)\n"
         "  --background FASTA      genome for flanks and negative windows (one record)\n"
         "  --out DIR               (train) folder for the model files, created if missing\n"
         "  --tss BED               a map of transcription starts (BED6, the start is the BED\n"
         "                          end on column 6's strand), in place of the aligned inputs\n"
         "  --genome FASTA          the genome of the map (multi-record, gzip too)\n"
         "  --half first|second     (train) only the first or the second half of each record\n"
         "  --genes GFF3            (eval) genes for the gene-mode figures\n"
         "  --shipped DIR           (eval) the model the map's figures compare with\n"
         "                          (the installed model)\n"
         "Training:\n"
         "  --seed N                (1)\n"
         "  --fp-per-10kb X         predictions per 10 kb of random sequence at 0.2 (0.85)\n"
         "  --calibration-length N  random letters used to place the threshold (2000000)\n"
         "  --upstream W  --downstream W  --spacer W   element widths, 1 to 15 (6 6 6)\n"
         "  --element-iterations N  refinement rounds of the elements (10)\n"
         "  --composition           elements as the base composition of their regions\n"
         "  --pseudocount A         pseudocount per matrix column (1)\n"
         "  --hard-rounds N  --hard-fraction F   LDA refits on the best-scoring negatives (2 "
         "0.02)\n"
         "  --sites-kept N          site words kept, each with its reverse complement (8)\n"
         "  --site-name NAME        name written in bs.list, 1 to 6 characters (CRP)\n"
         "  --boxes-only            the baseline: -10 and -35 matrices alone\n"
         "  --lda                   Fisher's LDA and log-ratio position tables instead of\n"
         "                          the ranking fit of the discriminant and the tables\n"
         "  --rank-contexts N       genomic contexts per promoter in the ranking fit (10)\n"
         "  --rank-ridge X          ridge of the ranking fit (1)\n"
         "  --rank-random X         letters of random sequence each start competes with (10000)\n"
         "  --rank-box-rounds N     rounds of the ranking fit that refine the box matrices (0)\n"
         "  --rank-native N         copies of each promoter's own locus among its contexts (0)\n"
         "  --box-quantile Q        boxes counted from promoters above this quantile of the\n"
         "                          genome's windows (0: all; 0.9 with --tss)\n"
         "  --rank-genomic          rank fit: competitors partly from the genome (--tss: on)\n"
         "  --rank-genomic-share X  their share from the genome (1; 0.5 with --tss)\n"
         "  --box10 SEED  --box35 SEED   the boxes the alignment starts from, one letter a\n"
         "                          column, N open (TGNTATAAT TTGACA)\n"
         "Evaluation (eval):\n"
         "  --folds K (10)  --embeddings N (5)  --min-orf NT (900)  --random-records N (200)\n"
         "  --mismatches N          most mismatches of a promoter at its own locus (2)\n"
         "  --bootstrap N           resamples of the promoters for the intervals (2000)\n"
         "  --repeats N             cross-validations pooled, each with its own folds (1)\n"

         "  --svg FILE              sensitivity against predictions per 10 kb, as an SVG plot\n"
         "  --info-svg FILE         the bits in the boxes against the bits a window needs (SVG)\n"
         "  --per-promoter FILE     per promoter, the share of its contexts found (TSV)\n"
         "  --threads N             threads: the ranking fit's rows (train); folds, or halves\n"
         "                          and models, side by side (eval); the output is the same (1)\n"
         "Other:\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n"
         "Exit status: 0 on success, 1 when a run fails, 2 for a usage error.\n";
}

std::string version_text() { return "quvel-train " QUVEL_VERSION "\n"; }

}  // namespace quvel
