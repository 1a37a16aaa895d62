#include <gtest/gtest.h>

#include <functional>

#include "scan/scan.h"

namespace quvel::scan {
namespace {

TEST(ParseOptions, AcceptsEveryFormOfEachOption) {
  struct Case {
    std::vector<std::string> args;
    const char* zel_data;
    std::function<bool(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {{"a.fa"},
       nullptr,
       [](const Options& o) {
         return o.files == std::vector<std::string>{"a.fa"} && o.format == Format::gff3 && o.plus &&
                o.minus && o.settings.threshold == 0.2f && o.settings.min_distance == 300 &&
                o.threads == 1 && o.output.empty() && !o.circular && !o.quiet &&
                o.model_dir == installed_model_dir() && o.max_fp == HUGE_VAL;
       }},
      {{"--max-fp", "0.5", "a.fa"}, nullptr, [](const Options& o) { return o.max_fp == 0.5; }},
      {{"--max-fp=0", "a.fa"}, nullptr, [](const Options& o) { return o.max_fp == 0.0; }},
      {{"a.fa"},
       nullptr,
       [](const Options& o) { return o.genes.empty() && o.upstream == 300 && o.downstream == 50; }},
      {{"--genes", "g.gff", "--upstream=120", "--downstream", "0", "-f", "tsv", "a.fa"},
       nullptr,
       [](const Options& o) {
         return o.genes == "g.gff" && o.upstream == 120 && o.downstream == 0 &&
                o.format == Format::tsv;
       }},
      {{"a.fa"}, "/m", [](const Options& o) { return o.model_dir == "/m"; }},
      {{"a.fa"}, "/m  ", [](const Options& o) { return o.model_dir == "/m"; }},
      {{"a.fa"}, "   ", [](const Options& o) { return o.model_dir == installed_model_dir(); }},
      {{"--model", "/x", "a.fa"},
       "/m",
       [](const Options& o) { return o.model_dir == "/x" && o.model_dir_from == "--model"; }},
      {{"a.fa"}, "/m ", [](const Options& o) { return o.model_dir_from == "ZEL_DATA"; }},
      {{"a.fa"}, " ", [](const Options& o) { return o.model_dir_from.empty(); }},
      {{"--max-fp", "inf", "a.fa"}, nullptr, [](const Options& o) { return o.max_fp == HUGE_VAL; }},
      {{"-t", "1e-60", "a.fa"},
       nullptr,
       [](const Options& o) { return o.settings.threshold == 0.0f; }},
      {{"-m/x", "a.fa"}, nullptr, [](const Options& o) { return o.model_dir == "/x"; }},
      {{"--format=tsv", "a.fa"}, nullptr, [](const Options& o) { return o.format == Format::tsv; }},
      {{"-f", "bed", "a.fa"}, nullptr, [](const Options& o) { return o.format == Format::bed; }},
      {{"--bed12", "a.fa"}, nullptr, [](const Options& o) { return o.format == Format::bed12; }},
      {{"--format", "bed12", "a.fa"},
       nullptr,
       [](const Options& o) { return o.format == Format::bed12; }},
      {{"--strand", "plus", "a.fa"}, nullptr, [](const Options& o) { return o.plus && !o.minus; }},
      {{"-s", "-", "a.fa"}, nullptr, [](const Options& o) { return !o.plus && o.minus; }},
      {{"--threshold", "-0.5", "a.fa"},
       nullptr,
       [](const Options& o) { return o.settings.threshold == -0.5f; }},
      {{"-t0.35", "a.fa"}, nullptr, [](const Options& o) { return o.settings.threshold == 0.35f; }},
      {{"--min-distance=0", "a.fa"},
       nullptr,
       [](const Options& o) { return o.settings.min_distance == 0; }},
      {{"-j", "8", "-o", "out.gff3", "a.fa", "-", "b.fa"},
       nullptr,
       [](const Options& o) {
         return o.threads == 8 && o.output == "out.gff3" &&
                o.files == std::vector<std::string>{"a.fa", "-", "b.fa"};
       }},
      {{"--", "-x.fa"},
       nullptr,
       [](const Options& o) { return o.files == std::vector<std::string>{"-x.fa"}; }},
      {{"--circular", "-q", "-f", "tss", "a.fa"},
       nullptr,
       [](const Options& o) { return o.circular && o.quiet && o.format == Format::tss; }},
      {{"--quiet", "a.fa"}, nullptr, [](const Options& o) { return o.quiet && !o.circular; }},
      {{"--help"}, nullptr, [](const Options& o) { return o.help; }},
      {{"-V"}, nullptr, [](const Options& o) { return o.version; }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_TRUE(c.check(parse_options(c.args, c.zel_data)));
  }
}

TEST(ParseOptions, RejectsWrongUseWithStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no input file"},
      {{"--bogus", "a.fa"}, "unrecognized option '--bogus'"},
      {{"-x", "a.fa"}, "unrecognized option '-x'"},
      {{"--circular=yes", "a.fa"}, "option '--circular' takes no value"},
      {{"a.fa", "--format"}, "option '--format' requires a value"},
      {{"--format", "gtf", "a.fa"}, "invalid format 'gtf'"},
      {{"--strand", "up", "a.fa"}, "invalid strand 'up'"},
      {{"--threshold", "x", "a.fa"}, "invalid value 'x' for --threshold"},
      {{"--threshold", "inf", "a.fa"}, "invalid value 'inf' for --threshold"},
      {{"--min-distance", "-1", "a.fa"}, "invalid value '-1' for --min-distance"},
      {{"--max-fp", "-1", "a.fa"}, "invalid value '-1' for --max-fp"},
      {{"--max-fp", "nan", "a.fa"}, "invalid value 'nan' for --max-fp"},
      {{"--max-fp", "", "a.fa"}, "invalid value '' for --max-fp"},
      {{"--genes", "g.bed", "-f", "bed", "a.fa"}, "--genes writes gff3 or tsv only"},
      {{"--genes", "g.bed", "--upstream", "0", "--downstream", "0", "a.fa"},
       "--upstream and --downstream leave an empty region"},
      {{"--upstream", "-1", "a.fa"}, "invalid value '-1' for --upstream"},
      {{"--genes", "", "a.fa"}, "empty gene file name"},
      {{"--threads", "0", "a.fa"}, "invalid value '0' for --threads"},
      {{"-j", "2x", "a.fa"}, "invalid value '2x' for -j"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"-", "-"}, "standard input ('-') named more than once"},
      {{"--genes", "-", "a.fa", "-"},
       "standard input ('-') named both for --genes and as an input"},
      // Options of one mode in the other.
      {{"--genes", "g.gff", "--max-fp", "1", "a.fa"},
       "--max-fp is for whole strands, not gene mode (--genes): each gene keeps its best window"},
      {{"-t", "2000", "--genes", "g.gff", "a.fa"}, "-t is for whole strands, not gene mode"},
      {{"--genes=g.gff", "-s", "plus", "a.fa"},
       "-s is for whole strands, not gene mode (--genes): each gene is searched on its own strand"},
      {{"--upstream", "100", "a.fa"}, "--upstream sets gene mode's regions: it needs --genes"},
      {{"--downstream=10", "a.fa"}, "--downstream sets gene mode's regions: it needs --genes"},
      // Numbers too large to hold.
      {{"--threshold", "1e999", "a.fa"},
       "invalid value '1e999' for --threshold (out of range: a number of at most 3.4e38"},
      {{"--max-fp", "1e999", "a.fa"}, "invalid value '1e999' for --max-fp (out of range"},
      {{"-d", "99999999999999999999", "a.fa"},
       "invalid value '99999999999999999999' for -d (out of range: an integer from 0 to"},
      {{"-o", "", "a.fa"}, "empty output file name"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    try {
      parse_options(args, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const ScanError& e) {
      EXPECT_EQ(e.status(), 2);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quvel::scan
