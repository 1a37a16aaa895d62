// The record loop: short records gathered into batches that are searched
// side by side while the next batch is read and the last one written, long
// records on their own between them. What a record gets must not depend on
// the batch it fell into, on the records around it or on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

// The TSV rows of an output without its header lines and without the
// evalue, which counts in the letters of the whole run.
std::string rows_of(const std::string& tsv) {
  std::string rows;
  std::ptrdiff_t evalue = -1;
  for (const std::string& line : scantest::lines_of(tsv)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = scantest::split(line, '\t');
    if (evalue < 0) {  // the column names
      evalue = std::find(fields.begin(), fields.end(), "evalue") - fields.begin();
      continue;
    }
    if (evalue < static_cast<std::ptrdiff_t>(fields.size())) fields.erase(fields.begin() + evalue);
    for (std::size_t f = 0; f < fields.size(); ++f) rows += (f > 0 ? "\t" : "") + fields[f];
    rows += '\n';
  }
  return rows;
}

TEST(RecordLoop, ARecordsRowsDoNotDependOnItsBatchOrTheThreads) {
  scantest::ScratchDir dir;
  std::mt19937 rng(41);
  // More short records than one batch holds, a long record among them and
  // one at the end, so that batches end full, at a long record and at the
  // end of the input.
  std::vector<std::string> records;
  for (int r = 0; r < 4'700; ++r) {
    std::string letters = scantest::random_dna(rng, 200 + rng() % 500);
    if (r % 50 == 0) letters.replace(letters.size() / 2 - 50, 100, scantest::planted_promoter(rng));
    records.push_back(scantest::fasta("s" + std::to_string(r), letters));
    if (r == 4'300) {
      records.push_back(scantest::fasta("long1", scantest::random_dna(rng, 1'100'000)));
    }
  }
  records.push_back(scantest::fasta("long2", scantest::random_dna(rng, 1'050'000)));
  // The whole input, and the same records in three files cut elsewhere.
  const std::size_t cuts[] = {0, 1'234, 4'302, records.size()};
  std::string whole;
  std::vector<std::string> pieces;
  for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
    std::string text;
    for (std::size_t r = cuts[p]; r < cuts[p + 1]; ++r) text += records[r];
    whole += text;
    pieces.push_back(dir.file("piece" + std::to_string(p) + ".fa"));
    scantest::write_file(pieces.back(), text);
  }
  scantest::write_file(dir.file("whole.fa"), whole);

  auto run = [&](const std::string& threads, const std::string& file) {
    const scantest::RunResult r =
        scantest::run_scan({"-m", scantest::kLooseModel, "-f", "tsv", "-j", threads, file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  const scantest::RunResult one = run("1", dir.file("whole.fa"));
  std::string in_pieces;
  for (const std::string& piece : pieces) in_pieces += rows_of(run("8", piece).out);
  EXPECT_TRUE(quvel::test_support::same_text(rows_of(one.out), in_pieces));
  for (const std::string threads : {"2", "8"}) {
    const scantest::RunResult many = run(threads, dir.file("whole.fa"));
    EXPECT_TRUE(quvel::test_support::same_text(many.out, one.out)) << threads;
    EXPECT_EQ(many.err, one.err) << threads;
  }
  EXPECT_NE(one.err.find(": " + std::to_string(records.size()) + " records, "), std::string::npos)
      << one.err;

  // Rows come record by record in the order of the input.
  std::vector<std::string> order;
  for (const scantest::TsvRow& row : scantest::parse_tsv(one.out)) {
    if (order.empty() || order.back() != row.record) order.push_back(row.record);
  }
  std::vector<std::string> expected;
  for (const std::string& record : records) {
    const std::string name = record.substr(1, record.find(' ') - 1);
    if (std::find(order.begin(), order.end(), name) != order.end()) expected.push_back(name);
  }
  EXPECT_EQ(order, expected);
  EXPECT_GT(order.size(), 90u);
  EXPECT_NE(std::find(order.begin(), order.end(), "long1"), order.end());
}

}  // namespace
