// The chance count of a run: evalue per prediction, the '# chance:' line,
// and gene mode's q-values.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "helpers.h"
#include "records/records.h"
#include "scan/chance.h"
#include "scan/significance.h"

namespace quvel::scan {
namespace {

// By hand: m = 7; sorted 0.005 0.02 0.02 0.03 0.04 0.5 1; m p / i =
// 0.035 0.07 0.0467 0.0525 0.056 0.583 1; each q the least from there on,
// so the tied 0.02s share 7 x 0.02 / 3.
TEST(QValues, AreBenjaminiHochbergWithTiesSharingOneValue) {
  const std::vector<double> p = {0.02, 0.5, 0.005, 1.0, 0.03, 0.02, 0.04};
  const std::vector<double> want = {7 * 0.02 / 3, 7 * 0.5 / 6,  0.035, 1.0,
                                    0.0525,       7 * 0.02 / 3, 0.056};
  const std::vector<double> q = q_values(p);
  ASSERT_EQ(q.size(), want.size());
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], want[i], 1e-12) << i;
  EXPECT_TRUE(q_values({}).empty());
  EXPECT_EQ(q_values({0.3}), std::vector<double>{0.3});
  // All tied: each is m p / m = p.
  for (double x : q_values({0.2, 0.2, 0.2})) EXPECT_NEAR(x, 0.2, 1e-15);
}

TEST(ChanceLine, HasTheKeysOfTheRunInOrder) {
  ChanceCount c;
  c.predictions = 902;
  c.expected = 927.94;
  c.scanned_letters = 9279350;
  c.threshold = -1.0f;
  EXPECT_EQ(chance_header_line(c),
            "# chance: predictions=902 expected=927.9 scanned_letters=9279350 threshold=-1 "
            "max_fp=none\n");
  c.max_fp = 0.25;
  c.threshold = 0.2f;
  EXPECT_EQ(chance_header_line(c),
            "# chance: predictions=902 expected=927.9 scanned_letters=9279350 threshold=0.2 "
            "max_fp=0.25\n");
  ChanceCount g;
  g.gene_mode = true;
  g.predictions = 132;
  g.genes = 4313;
  g.expected = kGeneLevel * 4313;
  g.scanned_letters = 1'500'000;
  g.threshold = 0.2f;
  EXPECT_EQ(
      chance_header_line(g),
      "# chance: predictions=132 expected=215.7 scanned_letters=1500000 threshold=0.2 max_fp=none"
      " genes=4313 expected_below_0.05=215.7\n");
  EXPECT_DOUBLE_EQ(evalue(0.5, 9279350), 463.9675);
  EXPECT_DOUBLE_EQ(expected_by_chance(3.0, 1.0, 20000), 2.0);
  EXPECT_DOUBLE_EQ(expected_by_chance(0.5, HUGE_VAL, 20000), 1.0);
}

// key=value pairs of a '# chance:' line.
std::map<std::string, std::string> chance_keys(const std::string& line) {
  std::map<std::string, std::string> keys;
  std::istringstream in(line.substr(std::string("# chance:").size()));
  for (std::string pair; in >> pair;) {
    const auto eq = pair.find('=');
    keys[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return keys;
}

// Two records of different length and composition, both strands and one:
// each evalue is its fp_per_10kb over everything the run scanned, the line
// counts the predictions written and what chance makes at the threshold
// (and --max-fp) in each record's composition, and the output does not
// depend on the threads.
TEST(QuvelScan, EvalueAndTheChanceLineCountTheWholeRun) {
  scantest::ScratchDir dir;
  std::mt19937 rng(27);
  std::string a = scantest::random_dna(rng, 6000);
  std::string b = scantest::random_dna(rng, 3000);
  for (char& c : b) c = (rng() % 3 == 0) ? 'A' : c;  // AT-richer than a
  for (std::string* r : {&a, &b}) {
    r->replace(1000, 100, scantest::planted_promoter(rng));
    r->replace(2000, 100, reverse_complement(scantest::planted_promoter(rng)));
  }
  const std::string path = dir.file("in.fa");
  scantest::write_file(path, scantest::fasta("a", a) + scantest::fasta("b", b));
  const Model model = read_model(scantest::kLooseModel);
  const ModelTables tables = model_tables(model);
  ScanSettings settings;
  Significance significance(model, tables, settings, 1);
  const double fp_a = significance.curve(gc_class(a)).fp_per_10kb(settings.threshold);
  const double fp_b = significance.curve(gc_class(b)).fp_per_10kb(settings.threshold);
  ASSERT_GT(fp_a, 0.5);
  ASSERT_GT(fp_b, 0.5);

  const struct {
    std::vector<std::string> args;
    int64_t scanned;
    double expected;
    const char* max_fp;
  } cases[] = {
      {{}, 18000, (fp_a * 12000 + fp_b * 6000) / 1e4, "none"},
      {{"-s", "plus"}, 9000, (fp_a * 6000 + fp_b * 3000) / 1e4, "none"},
      {{"--max-fp", "0.5"}, 18000, 0.5 * 18000 / 1e4, "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scanned);
    std::vector<std::string> args = {"-m", scantest::kLooseModel, "-f", "tsv", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-j1");
    const scantest::RunResult one = scantest::run_scan(args);
    ASSERT_EQ(one.status, 0) << one.err;
    args.back() = "-j8";
    EXPECT_EQ(scantest::run_scan(args).out, one.out);

    const std::vector<std::string> comments = scantest::tsv_comments(one.out);
    ASSERT_EQ(comments.size(), 1u);
    const auto keys = chance_keys(comments[0]);
    const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(one.out);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(keys.at("predictions"), std::to_string(rows.size()));
    EXPECT_EQ(keys.at("scanned_letters"), std::to_string(c.scanned));
    EXPECT_EQ(keys.at("threshold"), "0.2");
    EXPECT_EQ(keys.at("max_fp"), c.max_fp);
    EXPECT_NEAR(std::stod(keys.at("expected")), c.expected, 0.05 + 1e-9);
    for (const scantest::TsvRow& r : rows) {
      // Both printed to three digits.
      EXPECT_NEAR(r.evalue, r.fp_per_10kb * static_cast<double>(c.scanned) / 1e4, 0.011 * r.evalue)
          << r.record << " " << r.position;
    }
    // The summary tells the same.
    EXPECT_NE(one.err.find(keys.at("expected") + " expected by chance in " +
                           std::to_string(c.scanned) + " letters scanned at threshold 0.2"),
              std::string::npos)
        << one.err;
  }

  // GFF3 holds the same line and each promoter's evalue as TSV has it.
  const scantest::RunResult tsv =
      scantest::run_scan({"-m", scantest::kLooseModel, "-f", "tsv", path});
  const scantest::RunResult gff = scantest::run_scan({"-m", scantest::kLooseModel, path});
  ASSERT_EQ(gff.status, 0) << gff.err;
  std::vector<std::string> evalues;
  int chance_lines = 0;
  for (const std::string& line : scantest::lines_of(gff.out)) {
    if (line.rfind("# chance: ", 0) == 0) {
      ++chance_lines;
      EXPECT_EQ(line, scantest::tsv_comments(tsv.out).at(0));
    }
    const auto at = line.find(";evalue=");
    if (line.find("\tpromoter\t") != std::string::npos && at != std::string::npos) {
      evalues.push_back(line.substr(at + 8, line.find(';', at + 1) - at - 8));
    }
  }
  EXPECT_EQ(chance_lines, 1);
  std::vector<std::string> tsv_evalues;
  for (const scantest::TsvRow& r : scantest::parse_tsv(tsv.out))
    tsv_evalues.push_back(r.field.at("evalue"));
  EXPECT_EQ(evalues, tsv_evalues);
}

// Gene mode: q-values over all the run's genes (not per record), and the
// line's count of genes below 0.05 and what chance puts there.
TEST(QuvelScan, GeneModeQValuesSpanTheRecordsOfTheRun) {
  scantest::ScratchDir dir;
  std::mt19937 rng(28);
  std::string a = scantest::random_dna(rng, 4000);
  std::string b = scantest::random_dna(rng, 4000);
  a.replace(600, 100, scantest::planted_promoter(rng));  // promoter at 670, before gene a1
  std::string genes;
  for (int k = 0; k < 5; ++k) {
    genes += "a\t" + std::to_string(700 + 600 * k) + "\t" + std::to_string(900 + 600 * k) + "\ta" +
             std::to_string(k + 1) + "\t0\t+\n";
    genes += "b\t" + std::to_string(700 + 600 * k) + "\t" + std::to_string(900 + 600 * k) + "\tb" +
             std::to_string(k + 1) + "\t0\t-\n";
  }
  scantest::write_file(dir.file("in.fa"), scantest::fasta("a", a) + scantest::fasta("b", b));
  scantest::write_file(dir.file("genes.bed"), genes);
  const scantest::RunResult r =
      scantest::run_scan({"-m", scantest::kLooseModel, "-f", "tsv", "--genes",
                          dir.file("genes.bed"), dir.file("in.fa")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = scantest::lines_of(r.out);
  ASSERT_EQ(lines.size(), 12u);
  const auto keys = chance_keys(lines[0]);
  const std::vector<std::string> names = scantest::split(lines[1], '\t');
  ASSERT_EQ(names.at(9), "p_region");
  ASSERT_EQ(names.at(10), "q_value");
  std::vector<double> p, q;
  int64_t windows = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> f = scantest::split(lines[i], '\t');
    ASSERT_EQ(f.size(), names.size());
    p.push_back(std::stod(f[9]));
    q.push_back(std::stod(f[10]));
    windows += 350;  // every region lies inside its record
  }
  const std::vector<double> want = q_values(p);
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], want[i], 0.006 * want[i]) << i;
  EXPECT_LT(p[0], 0.01);  // the planted promoter
  EXPECT_EQ(keys.at("genes"), "10");
  EXPECT_EQ(keys.at("expected_below_0.05"), "0.5");
  EXPECT_EQ(keys.at("expected"), "0.5");
  EXPECT_EQ(keys.at("scanned_letters"), std::to_string(windows));
  EXPECT_EQ(keys.at("predictions"),
            std::to_string(std::count_if(p.begin(), p.end(), [](double x) { return x <= 0.05; })));
  EXPECT_NE(r.err.find(keys.at("predictions") + " with p_region <= 0.05, 0.5 expected by chance, "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quvel::scan
