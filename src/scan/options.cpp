#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scan/scan.h"

#ifndef QUVEL_SCAN_MODEL_DIR
#define QUVEL_SCAN_MODEL_DIR "/usr/local/share/quvel"
#endif
#ifndef QUVEL_SCAN_MODEL_FROM_BIN
// Taken relative to the program's folder; an absolute path here would replace that folder
// altogether. It must stay a string literal, as usage_text joins it to its neighbours at compile
// time.
#define QUVEL_SCAN_MODEL_FROM_BIN "../share/quvel"
#endif
#ifndef QUVEL_VERSION
#define QUVEL_VERSION "unknown"
#endif

namespace quvel::scan {

namespace {

// Being noreturn, it lets parse_format end on a call to it without returning a value.
[[noreturn]] void usage_error(const std::string& message) { throw ScanError(message, 2); }

Format parse_format(const std::string& text) {
  if (text == "gff3" || text == "gff") return Format::gff3;
  if (text == "bed" || text == "bed6") return Format::bed;
  if (text == "bed12") return Format::bed12;
  if (text == "tsv") return Format::tsv;
  if (text == "tss") return Format::tss;
  usage_error("invalid format '" + text + "' (gff3, bed, bed12, tss or tsv)");
}

int64_t parse_integer(const std::string& option, const std::string& text, int64_t low,
                      int64_t high) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high) {
    const bool integer = !text.empty() && *end == '\0';
    usage_error("invalid value '" + text + "' for " + option +
                (integer ? " (out of range:" : " (") + " an integer from " + std::to_string(low) +
                " to " + std::to_string(high) + " expected)");
  }
  return value;
}

}  // namespace

std::string usage_text() {
  return "Usage: quvel-scan [OPTION]... FILE...\n"
         "Predict bacterial promoters in every record of FASTA files (plain or gzip),\n"
         "on both strands, with the model and the search of quvel. FILE '-' is\n"
         "standard input.\n"
         "\n"
         "  -o, --output FILE     write to FILE instead of standard output\n"
         "  -f, --format FORMAT   gff3 (default), bed, bed12, tss (BED of the\n"
         "                        transcription starts) or tsv\n"
         "      --bed12           same as --format bed12\n"
         "      --circular        records are circular: windows across the origin too\n"
         "  -s, --strand STRAND   both (default), plus or minus\n"
         "  -t, --threshold X     least discriminant value of a candidate (default 0.2)\n"
         "  -d, --min-distance N  least distance between two promoters of a strand\n"
         "                        (default 300)\n"
         "      --max-fp X        report only predictions of at most X expected per\n"
         "                        10 kb of random sequence (fp_per_10kb)\n"
         "      --genes FILE      gene mode: per gene of FILE (GFF3 CDS or gene, or BED),\n"
         "                        the best window starting in its region (gff3 or tsv)\n"
         "      --annotation FILE the genes of FILE (GFF3 or BED) around each\n"
         "                        prediction: its place and the next gene start\n"
         "                        downstream (gff3 or tsv)\n"
         "      --merge FILE      write the features of the GFF3 annotation FILE and\n"
         "                        the promoters as one sorted GFF3 file\n"
         "      --keep-fasta      with --merge: keep the annotation's ##FASTA section\n"
         "      --upstream N      the region from N positions before a gene's start\n"
         "                        (default 300)\n"
         "      --downstream M    to M positions into it (default 50)\n"
         "  -j, --threads N       threads for the search (default 1)\n"
         "  -m, --model DIR|NAME  model directory with ldfb.zel, five.mat and bs.list,\n"
         "                        or the name of a shipped model (--list-models)\n"
         "                        (default: $ZEL_DATA, else the installed model,\n"
         "                        " QUVEL_SCAN_MODEL_FROM_BIN
         " from the program's folder)\n"
         "      --list-models     list the shipped models (name, folder) and exit\n"
         "  -q, --quiet           no summary line on standard error\n"
         "  -h, --help            show this help and exit\n"
         "  -V, --version         show the version and exit\n"
         "\n"
         "Exit status: 0 on success, 1 on a failure, 2 on wrong use.\n";
}

// With the default relative path, a program at /opt/q/bin/quvel-scan gives /opt/q/share/quvel. The
// ".." is removed in the text alone; whether the directory exists is not looked at here.
std::string installed_model_dir() {
  // The program's own file, links resolved: the install it belongs to.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a usable absolute path to the program, the fixed directory stands in.
  if (error || self.empty() || !self.is_absolute()) return QUVEL_SCAN_MODEL_DIR;
  return (self.parent_path() / QUVEL_SCAN_MODEL_FROM_BIN).lexically_normal().string();
}

std::string model_dir_hint(const Options& options) {
  if (options.model_dir_from.empty()) {
    return "the model installed with the program, " QUVEL_SCAN_MODEL_FROM_BIN
           " from its folder; name a model's folder with -m DIR or ZEL_DATA";
  }
  if (options.model_dir_from == "ZEL_DATA") {
    return "the folder ZEL_DATA names; -m DIR names another";
  }
  return "the folder named by " + options.model_dir_from;
}

std::string version_text() { return "quvel-scan " QUVEL_VERSION "\n"; }

Options parse_options(const std::vector<std::string>& args, const char* zel_data) {
  Options options;
  bool files_only = false;
  bool standard_input = false;
  // The options that apply to one mode only, as given.
  std::string whole_strand_option;  // -s, -t or --max-fp
  std::string region_option;        // --upstream or --downstream
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (files_only || arg == "-" || arg.empty() || arg[0] != '-') {
      if (arg == "-") {
        if (standard_input) usage_error("standard input ('-') named more than once");
        standard_input = true;
      }
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      files_only = true;
      continue;
    }
    // --name=value, --name value, -x value, -xvalue.
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      has_value = true;
    }
    auto flag = [&] {
      if (has_value) usage_error("option '" + name + "' takes no value");
    };
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) usage_error("option '" + name + "' requires a value");
      return args[++i];
    };

    if (name == "-h" || name == "--help") {
      flag();
      options.help = true;
    } else if (name == "-V" || name == "--version") {
      flag();
      options.version = true;
    } else if (name == "--bed12") {
      flag();
      options.format = Format::bed12;
    } else if (name == "--circular") {
      flag();
      options.circular = true;
    } else if (name == "-q" || name == "--quiet") {
      flag();
      options.quiet = true;
    } else if (name == "-o" || name == "--output") {
      options.output = take();
      if (options.output.empty()) usage_error("empty output file name");
    } else if (name == "-f" || name == "--format") {
      options.format = parse_format(take());
    } else if (name == "-s" || name == "--strand") {
      whole_strand_option = name;
      const std::string strand = take();
      if (strand == "both") {
        options.plus = options.minus = true;
      } else if (strand == "plus" || strand == "+") {
        options.plus = true;
        options.minus = false;
      } else if (strand == "minus" || strand == "-") {
        options.plus = false;
        options.minus = true;
      } else {
        usage_error("invalid strand '" + strand + "' (both, plus or minus)");
      }
    } else if (name == "-t" || name == "--threshold") {
      whole_strand_option = name;
      const std::string text = take();
      char* end = nullptr;
      // strtof: the single-precision value nearest to the decimal, as 0.2
      // gives quvel's threshold.
      errno = 0;
      const float threshold = std::strtof(text.c_str(), &end);
      if (!text.empty() && *end == '\0' && errno == ERANGE && std::isinf(threshold)) {
        usage_error("invalid value '" + text + "' for " + name +
                    " (out of range: a number of at most 3.4e38 in size expected)");
      }
      if (text.empty() || *end != '\0' || !std::isfinite(threshold)) {
        usage_error("invalid value '" + text + "' for " + name + " (a number expected)");
      }
      options.settings.threshold = threshold;
    } else if (name == "-d" || name == "--min-distance") {
      options.settings.min_distance =
          static_cast<int32_t>(parse_integer(name, take(), 0, 2'000'000'000));
    } else if (name == "--max-fp") {
      whole_strand_option = name;
      const std::string text = take();
      char* end = nullptr;
      errno = 0;
      const double max_fp = std::strtod(text.c_str(), &end);
      if (!text.empty() && *end == '\0' && errno == ERANGE && std::isinf(max_fp)) {
        usage_error("invalid value '" + text + "' for " + name +
                    " (out of range: inf for no limit, or a number of at most 1.8e308)");
      }
      if (text.empty() || *end != '\0' || !(max_fp >= 0.0)) {
        usage_error("invalid value '" + text + "' for " + name +
                    " (a number of at least 0 expected)");
      }
      options.max_fp = max_fp;
    } else if (name == "--genes") {
      options.genes = take();
      if (options.genes.empty()) usage_error("empty gene file name");
    } else if (name == "--merge") {
      options.merge = take();
      if (options.merge.empty()) usage_error("empty annotation file name");
    } else if (name == "--keep-fasta") {
      flag();
      options.keep_fasta = true;
    } else if (name == "--annotation") {
      options.annotation = take();
      if (options.annotation.empty()) usage_error("empty annotation file name");
    } else if (name == "--upstream") {
      region_option = name;
      options.upstream = parse_integer(name, take(), 0, 1'000'000);
    } else if (name == "--downstream") {
      region_option = name;
      options.downstream = parse_integer(name, take(), 0, 1'000'000);
    } else if (name == "-j" || name == "--threads") {
      options.threads = static_cast<int>(parse_integer(name, take(), 1, 1024));
    } else if (name == "-m" || name == "--model") {
      options.model_dir = take();
      options.model_dir_from = name;
      if (options.model_dir.empty()) usage_error("empty model directory name");
      options.model_dir = model_dir_of(options.model_dir);
    } else if (name == "--list-models") {
      flag();
      options.list_models = true;
    } else {
      usage_error("unrecognized option '" + arg + "'");
    }
  }
  if (options.help || options.version || options.list_models) return options;
  if (options.files.empty()) usage_error("no input file");
  if (!options.genes.empty() && options.format != Format::gff3 && options.format != Format::tsv) {
    usage_error("--genes writes gff3 or tsv only");
  }
  if (!options.genes.empty() && !whole_strand_option.empty()) {
    usage_error(whole_strand_option + " is for whole strands, not gene mode (--genes): each gene " +
                (whole_strand_option == "-s" || whole_strand_option == "--strand"
                     ? "is searched on its own strand"
                     : "keeps its best window whatever its value"));
  }
  if (options.genes.empty() && !region_option.empty()) {
    usage_error(region_option + " sets gene mode's regions: it needs --genes");
  }
  if (options.genes == "-" && standard_input) {
    usage_error("standard input ('-') named both for --genes and as an input file");
  }
  if (!options.annotation.empty() && !options.genes.empty()) {
    usage_error("--annotation is for whole strands, not gene mode (--genes)");
  }
  if (!options.annotation.empty() && options.format != Format::gff3 &&
      options.format != Format::tsv) {
    usage_error("--annotation writes gff3 or tsv only");
  }
  if (!options.merge.empty() && options.format != Format::gff3) {
    usage_error("--merge writes gff3 only");
  }
  if (options.keep_fasta && options.merge.empty()) usage_error("--keep-fasta needs --merge");
  if (!options.genes.empty() && options.upstream + options.downstream == 0) {
    usage_error("--upstream and --downstream leave an empty region");
  }
  if (options.model_dir.empty()) {
    // As quvel: a ZEL_DATA of blanks only names no directory.
    std::string env = zel_data ? zel_data : "";
    const auto last = env.find_last_not_of(' ');
    options.model_dir = last == std::string::npos ? installed_model_dir() : env.substr(0, last + 1);
    if (last != std::string::npos) options.model_dir_from = "ZEL_DATA";
  }
  return options;
}

}  // namespace quvel::scan
