// p_tss: quvel-train calibrate fits it on a genome with a map of starts,
// quvel-scan writes it for a model that has the file, and only then.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "helpers.h"
#include "model/tss_calibration.h"

namespace quvel::scan {
namespace {

TEST(QuvelScan, PTssFromACalibratedModelRisesWithTheValueWithinEachPlace) {
  scantest::ScratchDir dir;
  std::mt19937 rng(41);
  std::string g = scantest::random_dna(rng, 120'000);
  std::string map;
  std::string genes = "##gff-version 3\n";
  // Promoters every 2 kb, alternate strands; two in three are mapped, each
  // with a gene starting 100 nt downstream of its start.
  for (int k = 0; k < 58; ++k) {
    const int64_t offset = 1000 + 2000 * k;
    const bool minus = k % 2 == 1;
    const std::string piece = scantest::planted_promoter(rng);
    g.replace(static_cast<std::size_t>(offset), 100, minus ? reverse_complement(piece) : piece);
    const int64_t start = minus ? offset + 31 : offset + 70;
    if (k % 3 != 2) {
      map += "g\t" + std::to_string(start - 1) + "\t" + std::to_string(start) + "\tt" +
             std::to_string(k) + "\t0\t" + (minus ? "-" : "+") + "\n";
    }
    const int64_t first = minus ? start - 100 : start + 100;
    const int64_t from = minus ? first - 600 : first;
    genes += "g\tx\tgene\t" + std::to_string(from) + "\t" + std::to_string(from + 600) + "\t.\t" +
             (minus ? "-" : "+") + "\t.\tID=gene" + std::to_string(k) + "\n";
  }
  scantest::write_file(dir.file("g.fa"), scantest::fasta("g", g));
  scantest::write_file(dir.file("map.bed"), map);
  scantest::write_file(dir.file("genes.gff3"), genes);
  const std::string model = dir.file("model");
  std::filesystem::copy(scantest::kLooseModel, model);

  std::string fitted[2];
  for (int threads : {1, 8}) {
    const scantest::RunResult fit = scantest::run_shell(
        scantest::quoted(QUVEL_TRAIN_BINARY) + " calibrate --model " + scantest::quoted(model) +
        " --tss " + scantest::quoted(dir.file("map.bed")) + " --genome " +
        scantest::quoted(dir.file("g.fa")) + " --annotation " +
        scantest::quoted(dir.file("genes.gff3")) + " --half first --min-step 5 --out " +
        scantest::quoted(model) + " --threads " + std::to_string(threads));
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_NE(fit.out.find("reliability on the second half"), std::string::npos) << fit.out;
    fitted[threads == 1 ? 0 : 1] = scantest::read_file(model + "/" + kTssCalibrationFileName);
  }
  EXPECT_EQ(fitted[1], fitted[0]);
  const auto calibration = read_tss_calibration(model);
  ASSERT_TRUE(calibration.has_value());
  ASSERT_TRUE(calibration->has("upstream"));
  // The planted promoters are upstream and two in three mapped: far more
  // often on a start than the rest.
  EXPECT_GT(calibration->p("upstream", 10.0f), 0.3);
  EXPECT_LT(calibration->p("in_gene_sense", -5.0f), 0.1);
  // Curves of more than one step, so that rising is not trivially met.
  EXPECT_GT(calibration->curves.at(kAnyPlace).size(), 1u);
  EXPECT_GT(calibration->p(kAnyPlace, 10.0f), calibration->p(kAnyPlace, -5.0f));

  auto scan = [&](const std::string& model_dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-m", model_dir, "-f", "tsv", dir.file("g.fa")};
    args.insert(args.end(), extra.begin(), extra.end());
    // A threshold for whole strands only: gene mode keeps every gene's best window.
    if (std::find(extra.begin(), extra.end(), "--genes") == extra.end()) {
      args.insert(args.begin() + 2, {"-t", "-3"});
    }
    const scantest::RunResult r = scantest::run_scan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string with_places = scan(model, {"--annotation", dir.file("genes.gff3"), "-j1"});
  EXPECT_EQ(scan(model, {"--annotation", dir.file("genes.gff3"), "-j8"}), with_places);
  std::map<std::string, std::vector<std::pair<float, double>>> by_place;
  const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(with_places);
  ASSERT_GT(rows.size(), 60u);
  for (const scantest::TsvRow& r : rows) {
    by_place[r.field.at("place")].push_back({r.value, std::stod(r.field.at("p_tss"))});
  }
  EXPECT_GE(by_place.size(), 3u);
  for (auto& [place, list] : by_place) {
    std::sort(list.begin(), list.end());
    for (std::size_t k = 1; k < list.size(); ++k) {
      EXPECT_GE(list[k].second, list[k - 1].second) << place << " at " << list[k].first;
    }
  }
  // Without --annotation, the curve of every place; GFF3 has it as an
  // attribute; a model without the file has no p_tss at all.
  const std::vector<scantest::TsvRow> any = scantest::parse_tsv(scan(model, {}));
  ASSERT_FALSE(any.empty());
  EXPECT_EQ(std::stod(any[0].field.at("p_tss")),
            std::stod(format_rate(calibration->p(kAnyPlace, any[0].value))));
  EXPECT_NE(scan(model, {"-f", "gff3"}).find(";p_tss="), std::string::npos);
  const std::string plain = scan(scantest::kLooseModel, {});
  EXPECT_EQ(scantest::parse_tsv(plain).at(0).field.count("p_tss"), 0u);
  EXPECT_EQ(scan(scantest::kLooseModel, {"-f", "gff3"}).find("p_tss"), std::string::npos);
  // Gene mode: a p_tss column for the calibrated model only.
  const std::string gene_rows = scan(model, {"--genes", dir.file("genes.gff3")});
  EXPECT_NE(scantest::lines_of(gene_rows).at(1).find("\tsites\tp_tss"), std::string::npos);
  EXPECT_EQ(scan(scantest::kLooseModel, {"--genes", dir.file("genes.gff3")}).find("p_tss"),
            std::string::npos);
  if (scantest::have_program("gt")) {
    for (const auto& extra :
         {std::vector<std::string>{"-f", "gff3", "--annotation", dir.file("genes.gff3")},
          std::vector<std::string>{"-f", "gff3", "--genes", dir.file("genes.gff3")}}) {
      scantest::write_file(dir.file("out.gff3"), scan(model, extra));
      const scantest::RunResult check = scantest::run_shell("gt gff3validator -typecheck so " +
                                                            scantest::quoted(dir.file("out.gff3")));
      EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
  }

  // A damaged file is a bad model.
  scantest::write_file(model + "/" + kTssCalibrationFileName,
                       "curve\tvalue_from\tp_tss\nany\t1\t2\n");
  const scantest::RunResult bad = scantest::run_scan({"-m", model, dir.file("g.fa")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad model in '" + model + "'"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace quvel::scan
