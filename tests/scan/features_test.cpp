// Circular records, the transcription-start BED and the summary line, run
// through the built quvel-scan.
#include <gtest/gtest.h>

#include <regex>

#include "helpers.h"

namespace quvel::scan {
namespace {

using scantest::run_scan;
using scantest::ScratchDir;

std::vector<scantest::TsvRow> tsv_of(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-f", "tsv", "-q", "-m", scantest::kStrictModel};
  all.insert(all.end(), args.begin(), args.end());
  const scantest::RunResult r = run_scan(all);
  EXPECT_EQ(r.status, 0) << r.err;
  return scantest::parse_tsv(r.out);
}

// A promoter cut in two by the origin: its last 50 letters open the record
// and its first 50 close it.
TEST(Circular, FindsAPromoterAcrossTheOriginOnEitherStrandOnlyWhenAsked) {
  ScratchDir dir;
  std::mt19937 rng(31);
  const std::string construct = scantest::planted_promoter(rng);
  const std::string record =
      construct.substr(50) + scantest::random_dna(rng, 1000) + construct.substr(0, 50);
  const long length = static_cast<long>(record.size());
  // Letter q of the construct is record position 1050 + q, taken round.
  auto at = [&](long q) { return (1050 + q - 1) % length + 1; };
  auto back = [&](long p) { return length - p + 1; };  // the same letter read on the minus strand
  const struct {
    const char* label;
    std::string letters;
    char strand;
    long position, start, b10, b35, site;
  } cases[] = {
      {"plus", record, '+', at(70), at(10), at(54), at(34), at(75)},
      // On the reverse complement the promoter is on the minus strand; a
      // span's forward start is its last letter's mirror.
      {"minus", reverse_complement(record), '-', back(at(70)), back(at(89)) + length, back(at(62)),
       back(at(39)), back(at(82))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file(std::string(c.label) + ".fa");
    scantest::write_file(path, scantest::fasta("circle", c.letters));
    EXPECT_TRUE(tsv_of({path}).empty());
    const std::vector<scantest::TsvRow> rows = tsv_of({"--circular", path});
    ASSERT_EQ(rows.size(), 1u);
    const scantest::TsvRow& r = rows[0];
    EXPECT_EQ(r.strand, c.strand);
    EXPECT_EQ(r.position, c.position);
    EXPECT_GE(r.position, 1);
    EXPECT_LE(r.position, length);
    // Spans start within the record and may end past it, across the origin.
    EXPECT_EQ(r.start, (c.start - 1) % length + 1);
    EXPECT_EQ(r.end, r.start + 79);
    EXPECT_GT(r.end, length);
    EXPECT_EQ(r.b10_start, c.b10);
    EXPECT_EQ(r.b10_end, r.b10_start + 8);
    EXPECT_EQ(r.b10_seq, "GTATAATGT");
    EXPECT_EQ(r.b35_start, c.b35);
    EXPECT_EQ(r.b35_seq, "TTGACA");
    ASSERT_EQ(r.sites.size(), 2u);
    EXPECT_EQ(r.sites[0].start, c.site);
    EXPECT_EQ(r.sites[0].text, "TGTGATCT");
  }
}

TEST(Circular, ThinsAroundTheOriginAndChangesNothingElse) {
  ScratchDir dir;
  std::mt19937 rng(44);
  // Two promoters 150 positions apart across the origin, one in the middle.
  std::string record = scantest::random_dna(rng, 3000);
  record.replace(30, 100, scantest::planted_promoter(rng));    // start at 100
  record.replace(2880, 100, scantest::planted_promoter(rng));  // start at 2950
  record.replace(1400, 100, scantest::planted_promoter(rng));  // start at 1470
  const std::string path = dir.file("two.fa");
  scantest::write_file(path, scantest::fasta("c", record));
  const std::vector<scantest::TsvRow> linear = tsv_of({"-s", "plus", path});
  ASSERT_EQ(linear.size(), 3u);
  const std::vector<scantest::TsvRow> circular = tsv_of({"-s", "plus", "--circular", path});
  ASSERT_EQ(circular.size(), 2u);
  // The better of the two near the origin stays, with the middle one.
  const scantest::TsvRow& better = linear[0].value >= linear[2].value ? linear[0] : linear[2];
  EXPECT_EQ(circular[0].position, better.position == 100 ? 100 : 1470);
  EXPECT_EQ(circular.back().position, better.position == 100 ? 1470 : 2950);
  EXPECT_EQ(circular[0].position == 1470 ? circular[0].value : circular[1].value, linear[1].value);
  // With no distance to keep, the circle only adds the windows across the
  // origin, and there are no promoters there.
  EXPECT_EQ(tsv_of({"-d", "0", "--circular", path}).size(), tsv_of({"-d", "0", path}).size());
}

TEST(TssFormat, HasOnePositionPerPredictionWithTheBedScore) {
  ScratchDir dir;
  std::mt19937 rng(12);
  std::string text;
  for (const char* name : {"a", "b"}) {
    std::string letters = scantest::random_dna(rng, 4000);
    letters.replace(1000, 100, scantest::planted_promoter(rng));
    letters.replace(2500, 100, reverse_complement(scantest::planted_promoter(rng)));
    text += scantest::fasta(name, letters);
  }
  const std::string path = dir.file("in.fa");
  scantest::write_file(path, text);
  const std::vector<scantest::TsvRow> rows = tsv_of({"-m", scantest::kLooseModel, path});
  ASSERT_GT(rows.size(), 4u);
  const scantest::RunResult tss = run_scan({"-q", "-f", "tss", "-m", scantest::kLooseModel, path});
  const scantest::RunResult bed = run_scan({"-q", "-f", "bed", "-m", scantest::kLooseModel, path});
  ASSERT_EQ(tss.status, 0) << tss.err;
  const std::vector<std::string> tss_lines = scantest::lines_of(tss.out);
  const std::vector<std::string> bed_lines = scantest::lines_of(bed.out);
  ASSERT_EQ(tss_lines.size(), rows.size());
  ASSERT_EQ(bed_lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string> f = scantest::split(tss_lines[i], '\t');
    const std::vector<std::string> b = scantest::split(bed_lines[i], '\t');
    ASSERT_EQ(f.size(), 6u) << tss_lines[i];
    EXPECT_EQ(f[0], rows[i].record);
    EXPECT_EQ(std::stol(f[1]), rows[i].position - 1);
    EXPECT_EQ(std::stol(f[2]), rows[i].position);
    EXPECT_EQ(f[3], b.at(3));  // the same name as in BED
    EXPECT_EQ(f[4], b.at(4));  // and the same score
    EXPECT_EQ(f[5], std::string(1, rows[i].strand));
  }
}

TEST(Summary, OneLineOnStandardErrorUnlessQuiet) {
  ScratchDir dir;
  std::mt19937 rng(3);
  std::string text;
  for (const char* name : {"a", "b", "c"}) {
    std::string letters = scantest::random_dna(rng, 2000);
    letters.replace(500, 100, scantest::planted_promoter(rng));
    letters.replace(1200, 100, reverse_complement(scantest::planted_promoter(rng)));
    text += scantest::fasta(name, letters);
  }
  const std::string path = dir.file("in.fa");
  scantest::write_file(path, text);
  const std::string genes = dir.file("genes.bed");
  scantest::write_file(genes, "a\t600\t900\tg1\t0\t+\nc\t100\t400\tg2\t0\t-\n");
  // The figures chance gives (chance_test.cpp checks them) as patterns.
  const std::string number = "[0-9]+\\.[0-9]";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{path},
       "quvel-scan: 3 records, 6000 letters, 6 predictions "
       "\\(3 on the plus strand, 3 on the minus strand\\); " +
           number + " expected by chance in 12000 letters scanned at threshold 0\\.2\n"},
      {{"-s", "minus", "-f", "bed", "--max-fp", "2", path},
       "quvel-scan: 3 records, 6000 letters, 3 predictions \\(3 on the minus strand\\); " + number +
           " expected by chance in 6000 letters scanned at threshold 0\\.2 and --max-fp 2\n"},
      {{"--genes", genes, "-f", "tsv", path},
       "quvel-scan: 3 records, 6000 letters, 2 genes \\(2 with a window in the region\\); "
       "[0-2] with p_region <= 0\\.05, 0\\.1 expected by chance, [0-2] with q_value <= 0\\.05\n"},
      {{"--quiet", path}, ""},
      {{"-q", "-o", dir.file("out.gff3"), path}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", scantest::kStrictModel};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const scantest::RunResult r = run_scan(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

}  // namespace
}  // namespace quvel::scan
