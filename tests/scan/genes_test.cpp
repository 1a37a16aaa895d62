// Gene mode: gene files, the best window of each gene's region, the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "helpers.h"
#include "records/records.h"
#include "scan/genes.h"

namespace quvel::scan {
namespace {

using scantest::ScratchDir;

Model load(const std::string& dir) {
  const Model model = read_model(dir);
  check_model(model, dir);
  return model;
}

std::string describe(const Gene& g) {
  return g.id + "|" + g.record + "|" + (g.strand == Strand::plus ? "+" : "-") + "|" +
         std::to_string(g.start) + "|" + std::to_string(g.end);
}

TEST(ReadGenes, ReadsGff3AsProdigalAndNcbiWriteItAndBed) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> genes;
  } rows[] = {
      {"prodigal.gff",
       "##gff-version  3\n"
       "# Sequence Data: seqnum=1;seqlen=500\n"
       "chr%3B1\tProdigal_v2.6.3\tCDS\t191\t736\t27.6\t+\t0\tID=1_1;partial=00;conf=99.83;\n"
       "chr%3B1\tProdigal_v2.6.3\tCDS\t800\t901\t2.0\t-\t0\tID=1_2;partial=00;\r\n",
       {"1_1|chr;1|+|191|736", "1_2|chr;1|-|800|901"}},
      // Genes and their CDS: the genes alone; a CDS in pieces is one span.
      {"ncbi.gff",
       "##gff-version 3\n"
       "NC_1\tRefSeq\tregion\t1\t9000\t.\t+\t.\tID=NC_1:1..9000\n"
       "NC_1\tRefSeq\tgene\t337\t2799\t.\t+\t.\tID=gene-b0002;Name=thrA;locus_tag=b0002\n"
       "NC_1\tRefSeq\tCDS\t337\t2799\t.\t+\t0\tID=cds-NP_1;Parent=gene-b0002\n"
       "NC_1\tRefSeq\tgene\t5683\t6459\t.\t-\t.\tName=yaaA\n"
       "##FASTA\n>NC_1\nACGT\n",
       {"gene-b0002|NC_1|+|337|2799", "yaaA|NC_1|-|5683|6459"}},
      {"split.gff",
       "NC_2\tx\tCDS\t10\t50\t.\t-\t0\tID=c1\n"
       "NC_2\tx\tCDS\t49\t120\t.\t-\t0\tID=c1\n"
       "NC_2\tx\tCDS\t300\t400\t.\t+\t0\tlocus_tag=L7\n"
       "NC_2\tx\tCDS\t500\t600\t.\t+\t0\tnote=none\n",
       {"c1|NC_2|-|10|120", "L7|NC_2|+|300|400", "NC_2:500-600|NC_2|+|500|600"}},
      {"genes.bed",
       "track name=genes\n"
       "# a comment\n"
       "chrA\t0\t300\tfirst\t0\t+\n"
       "chrA\t999\t1200\tsecond\t5\t-\t999\t1200\t0\n",
       {"first|chrA|+|1|300", "second|chrA|-|1000|1200"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scantest::write_file(dir.file(row.name), row.text);
    std::vector<std::string> got;
    for (const Gene& g : read_genes(dir.file(row.name))) got.push_back(describe(g));
    EXPECT_EQ(got, row.genes);
  }
}

TEST(ReadGenes, RejectsMalformedLinesWithFileAndLine) {
  ScratchDir dir;
  const struct {
    std::string text;
    std::string message;
  } rows[] = {
      {"##gff-version 3\nc\tx\tCDS\t10\t50\t.\t*\t0\tID=a\n", "g:2: invalid strand '*'"},
      {"##gff-version 3\nc\tx\tCDS\t10\t50\t.\t.\t0\tID=a\n", "g:2: gene 'a' has no strand"},
      {"##gff-version 3\nc\tx\tCDS\t10\t50\t.\t+\t0\n", "g:2: a GFF3 feature line has 9"},
      {"##gff-version 3\nc\tx\tCDS\t1o\t50\t.\t+\t0\tID=a\n", "g:2: invalid start '1o'"},
      {"##gff-version 3\nc\tx\tgene\t60\t50\t.\t+\t.\tID=a\n", "g:2: invalid feature span"},
      {"##gff-version 3\nc\tx\tgene\t6\t99999999999\t.\t+\t.\tID=a\n",
       "g:2: invalid end '99999999999' (out of range"},
      {"c\tx\tCDS\t1\t5\t.\t+\t0\tID=a\nc\tx\tCDS\t9\t20\t.\t-\t0\tID=a\n",
       "g:2: feature 'a' of line 1 is on another strand here"},
      {"c\t0\t10\ta\t0\n", "g:1: gene 'a' has no strand"},
      {"c\t0\n", "g:1: neither a BED line"},
      {"c\t0\t-10\ta\t0\t+\n", "g:1: invalid end '-10'"},
      {"# only comments\n\n", "no genes in '"},
      {"##gff-version 3\nc\tx\tregion\t1\t50\t.\t+\t.\tID=a\n", "no genes in '"},
      {"c\t0\t10\ta\t0\t+\n" + std::string(kMaxFeatureLine + 1, 'x') + "\n",
       "g:2: line longer than 1048576 bytes"},
  };
  for (const auto& row : rows) {
    scantest::write_file(dir.file("g"), row.text);
    try {
      read_genes(dir.file("g"));
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const ScanError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_genes(dir.file("missing")), ScanError);
}

// The columns tell BED from GFF3 (a BED9 or BED12 line has nine or twelve
// columns too); BED3 to BED5 have no strand, which gene mode needs but an
// annotation does not; gzip reads as plain text.
TEST(ReadFeatureFile, TellsBedFromGff3ByItsColumnsAndReadsGzip) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string text;
    bool gff3;
    std::vector<std::string> features;  // describe(), then '?' when without strand
  } rows[] = {
      {"bed3", "c\t0\t100\nc\t200\t300\n", false, {"c:1-100|c|+|1|100?", "c:201-300|c|+|201|300?"}},
      {"bed9", "c\t10\t100\tg1\t0\t-\t10\t100\t255,0,0\n", false, {"g1|c|-|11|100"}},
      {"bed12",
       "browser position c\nc\t10\t100\tg1\t0\t+\t10\t100\t0\t2\t10,10\t0,80\n",
       false,
       {"g1|c|+|11|100"}},
      {"gff3 without its header", "c\tsrc\tgene\t5\t50\t.\t-\t.\tID=x\n", true, {"x|c|-|5|50"}},
      {"gff3 of any type",
       "##gff-version 3\nc\ts\tregion\t1\t500\t.\t.\t.\tID=c\n",
       true,
       {"c|c|+|1|500?"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool gzip : {false, true}) {
      const std::string path = dir.file(gzip ? "f.gz" : "f");
      if (gzip) {
        scantest::write_gzip(path, {row.text.substr(0, 7), row.text.substr(7)});
      } else {
        scantest::write_file(path, row.text);
      }
      const FeatureFile file = read_feature_file(path);
      EXPECT_EQ(file.gff3, row.gff3);
      std::vector<std::string> got;
      for (const Gene& g : file.features) got.push_back(describe(g) + (g.stranded ? "" : "?"));
      EXPECT_EQ(got, row.features) << "gzip " << gzip;
    }
  }
  // A damaged gzip file is an error, not a short one.
  scantest::write_gzip(dir.file("cut.gz"), {"c\t0\t100\tg\t0\t+\n"});
  std::string cut = scantest::read_file(dir.file("cut.gz"));
  scantest::write_file(dir.file("cut.gz"), cut.substr(0, cut.size() - 6));
  EXPECT_THROW(read_feature_file(dir.file("cut.gz")), ScanError);
}

// Per record: its gene features, or its CDS where it has none, and a note
// that says which.
TEST(ChooseGenes, TakesGeneOrCdsPerRecordAndSaysWhich) {
  FeatureFile file;
  file.shown = "g.gff";
  file.gff3 = true;
  auto feature = [](const char* id, const char* record, const char* type, int64_t line) {
    Gene g(id, record, Strand::plus, line * 100, line * 100 + 50, line);
    g.type = type;
    return g;
  };
  file.features = {feature("a_gene", "a", "gene", 1), feature("a_cds", "a", "CDS", 2),
                   feature("b_cds", "b", "CDS", 3), feature("b_rna", "b", "tRNA", 4),
                   feature("c_gene", "c", "gene", 5)};
  const GeneChoice choice = choose_genes(file);
  std::vector<std::string> ids;
  for (const Gene& g : choice.genes) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a_gene", "b_cds", "c_gene"}));
  EXPECT_EQ(choice.note,
            "'g.gff': gene features on 2 records, CDS features on 1 record without "
            "gene features ('b')");
  file.features = {feature("b_cds", "b", "CDS", 3)};
  EXPECT_EQ(choose_genes(file).note, "'g.gff': CDS features on 1 record (no gene features)");
}

// Against its record: a start past the end is another assembly's gene; the
// parts of one ID are one gene only when they meet, or meet across the
// origin of a circular record.
TEST(PlaceOnRecord, ChecksTheRecordAndJoinsOnlyPartsOfOneGene) {
  constexpr int64_t L = 1000;
  auto gene = [](std::vector<FeaturePart> parts, Strand strand = Strand::plus) {
    Gene g("g", "r", strand, 0, 0, parts.front().line);
    for (const FeaturePart& p : parts) {
      g.start = g.start == 0 ? p.start : std::min(g.start, p.start);
      g.end = std::max(g.end, p.end);
    }
    g.parts = std::move(parts);
    return g;
  };
  const struct {
    const char* label;
    Gene gene;
    bool circular;
    std::string placed;  // start-end, or the error's text
  } rows[] = {
      {"whole", gene({{10, 200, 3}}), false, "10-200"},
      {"frameshift", gene({{10, 200, 3}, {202, 400, 4}}), false, "10-400"},
      {"overlapping parts", gene({{300, 400, 4}, {10, 301, 3}}), false, "10-400"},
      {"ends at the record's end", gene({{900, 1000, 3}}), false, "900-1000"},
      {"start past the end", gene({{1001, 1100, 7}}), true,
       "g:7: start 1001 of 'g' on 'r' (1000 letters) is past"},
      {"end past a linear record", gene({{900, 1001, 7}}), false, "g:7: end 1001 of 'g' on 'r'"},
      {"one line across the origin", gene({{900, 1100, 7}}), true, "900-1100"},
      {"longer than the record", gene({{10, 1010, 7}}), true,
       "g:7: feature 'g' on 'r' (1000 letters) is longer"},
      {"parts longer than the record together", gene({{100, 900, 7}, {850, 1200, 8}}), true,
       "g:7: feature 'g' on 'r' (1000 letters) is longer"},
      {"split at the origin", gene({{901, 1000, 5}, {1, 200, 6}}, Strand::minus), true, "901-1200"},
      {"split at the origin of a linear record", gene({{901, 1000, 5}, {1, 200, 6}}), false,
       "g:5: feature 'g' of line 6 has a part here 700 positions away"},
      {"same ID far apart", gene({{10, 200, 3}, {600, 700, 9}}), true,
       "g:9: feature 'g' of line 3 has a part here 399 positions away"},
      {"apart and not at the end", gene({{1, 200, 3}, {600, 700, 9}}), true,
       "g:9: feature 'g' of line 3 has parts apart that do not meet at the origin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    try {
      const std::vector<Gene> placed = place_on_record({&row.gene}, L, row.circular, "g");
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_EQ(std::to_string(placed[0].start) + "-" + std::to_string(placed[0].end), row.placed);
      EXPECT_EQ(placed[0].strand, row.gene.strand);
    } catch (const ScanError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, row.placed.size()), row.placed);
    }
  }
}

TEST(PlaceOnRecord, InPartsOnTheWorkersAsInOnePass) {
  // Many genes, circular across the origin here and there, and faults at
  // either end of the parts: the same genes placed, the first fault told.
  constexpr int64_t L = 100000;
  std::vector<Gene> genes;
  for (int64_t k = 0; k < 3000; ++k) {
    const int64_t start = 1 + (k * 7919) % L;
    Gene g("g" + std::to_string(k), "r", k % 3 == 0 ? Strand::minus : Strand::plus, start,
           start + 30 + k % 700, k + 1);
    g.parts.push_back({g.start, g.end, g.line});
    genes.push_back(g);
  }
  Workers workers(4);
  for (const std::vector<int64_t>& bad :
       std::vector<std::vector<int64_t>>{{}, {2999}, {0}, {1700, 900}, {2250, 2999}}) {
    std::vector<Gene> these = genes;
    for (const int64_t k : bad) these[static_cast<std::size_t>(k)].parts[0].start = L + 1;
    std::vector<const Gene*> features;
    for (const Gene& g : these) features.push_back(&g);
    std::string one_pass, in_parts;
    std::vector<Gene> placed, placed_in_parts;
    try {
      placed = place_on_record(features, L, true, "g");
    } catch (const ScanError& e) {
      one_pass = e.what();
    }
    try {
      placed_in_parts = place_on_record(features, L, true, "g", workers);
    } catch (const ScanError& e) {
      in_parts = e.what();
    }
    EXPECT_EQ(in_parts, one_pass);
    EXPECT_EQ(!bad.empty(), !one_pass.empty());
    ASSERT_EQ(placed_in_parts.size(), placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      ASSERT_EQ(describe(placed_in_parts[i]), describe(placed[i])) << i;
    }
  }
}

TEST(FormatGeneRecord, WritesARowOfDotsForAGeneWithoutWindowAndEscapesItsId) {
  const Gene gene{"x\ty%", "r", Strand::minus, 5, 60, 1};
  GenePromoter row;
  row.gene = &gene;
  EXPECT_EQ(format_gene_record(Format::tsv, "r", 70, false, {row}),
            "x%09y%25\tr\t-\t5\t60\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\t.\n");
  EXPECT_EQ(format_gene_record(Format::gff3, "r", 70, false, {row}),
            "##sequence-region r 1 70\n"
            "r\tquvel-scan\tregion\t1\t70\t.\t.\t.\tID=r\n");
}

// Each gene's row is the best window of the whole strand's scan (no
// threshold, no thinning) among those starting in the clipped region, with
// that window's boxes and sites: for genes on both strands, in the middle
// and at both ends of the record.
TEST(GenePromoters, AreTheBestWindowsOfTheWholeStrandInEachRegion) {
  const Model model = load(scantest::kLooseModel);
  std::mt19937 rng(3);
  std::string letters = scantest::random_dna(rng, 4000);
  const std::string construct = scantest::planted_promoter(rng);
  letters.replace(1000, 100, construct);                      // plus, start 1070
  letters.replace(2500, 100, reverse_complement(construct));  // minus, forward start 2531
  const int64_t L = static_cast<int64_t>(letters.size());
  const std::vector<Gene> genes = {
      {"plus_mid", "r", Strand::plus, 1100, 1400, 1},
      {"minus_mid", "r", Strand::minus, 2200, 2500, 2},
      {"plus_clipped_at_start", "r", Strand::plus, 30, 300, 3},
      {"minus_at_start", "r", Strand::minus, 1, 40, 4},
      {"plus_at_end", "r", Strand::plus, L - 30, L, 5},
      {"minus_at_end", "r", Strand::minus, L - 300, L - 10, 6},  // no window
      {"plus_at_first_letter", "r", Strand::plus, 5, 300, 7},    // no window
  };
  std::vector<const Gene*> list;
  for (const Gene& g : genes) list.push_back(&g);
  const GeneRegion region{300, 50};
  Workers one(1);
  const std::vector<GenePromoter> rows =
      gene_promoters(model, model_tables(model), letters, list, region, NullCurve{}, one);
  ASSERT_EQ(rows.size(), genes.size());

  ScanSettings everything;
  everything.threshold = -std::numeric_limits<float>::infinity();
  everything.min_distance = 0;
  const std::vector<Prediction> strands[2] = {
      scan_strand(model, letters, Strand::plus, everything),
      scan_strand(model, letters, Strand::minus, everything)};
  for (std::size_t i = 0; i < genes.size(); ++i) {
    const Gene& g = genes[i];
    SCOPED_TRACE(g.id);
    // Along the strand, positions run forward on plus and backward on minus.
    const bool plus = g.strand == Strand::plus;
    auto along = [&](int64_t forward) { return plus ? forward : L - forward + 1; };
    const int64_t first = along(g.first());
    const Prediction* best = nullptr;
    int64_t windows = 0;
    for (const Prediction& p : strands[plus ? 0 : 1]) {
      const int64_t start = along(p.position);
      if (start < first - region.upstream || start > first + region.downstream - 1) continue;
      ++windows;
      if (best == nullptr || p.value > best->value ||
          (p.value == best->value && along(p.position) < along(best->position))) {
        best = &p;
      }
    }
    ASSERT_EQ(rows[i].found, best != nullptr);
    if (best == nullptr) continue;
    const Prediction& got = rows[i].prediction;
    EXPECT_EQ(got.position, best->position);
    EXPECT_EQ(got.value, best->value);
    EXPECT_EQ(got.start, best->start);
    EXPECT_EQ(got.end, best->end);
    EXPECT_EQ(tsv_window_fields(got), tsv_window_fields(*best));
    EXPECT_EQ(rows[i].distance, along(got.position) - first);
    EXPECT_EQ(rows[i].windows, windows);
  }
  // The planted promoters are the best of their genes' regions.
  EXPECT_EQ(rows[0].prediction.position, 1070);
  EXPECT_EQ(rows[0].distance, -30);
  EXPECT_EQ(rows[1].prediction.position, 2531);
  EXPECT_EQ(rows[1].distance, -31);
  EXPECT_EQ(rows[2].windows, 19);  // starts 61..79
  EXPECT_LT(rows[3].windows, region.windows());
  EXPECT_LT(rows[4].windows, region.windows());
  EXPECT_FALSE(rows[5].found);
  EXPECT_FALSE(rows[6].found);
}

// On a circular record a region goes round the origin: promoters planted
// across it are found, with each feature's start within the record, and
// their values are those of the same windows in a rotated copy.
TEST(GenePromoters, GoRoundTheOriginOfACircularRecord) {
  const Model model = load(scantest::kLooseModel);
  std::mt19937 rng(4);
  const std::string plus = scantest::planted_promoter(rng);  // start at its letter 70
  const std::string minus = reverse_complement(scantest::planted_promoter(rng));
  // Start at forward 20, the window from L - 40 round to 39.
  const std::string p_record =
      plus.substr(50) + scantest::random_dna(rng, 2000) + plus.substr(0, 50);
  // The minus construct over forward L - 50 .. L + 49: its start at L - 20.
  const std::string m_record =
      minus.substr(51) + scantest::random_dna(rng, 2000) + minus.substr(0, 51);
  const std::string short_record = scantest::random_dna(rng, 150);
  const int64_t L = 2100;

  ScanSettings everything;
  everything.threshold = -std::numeric_limits<float>::infinity();
  everything.min_distance = 0;
  Workers one(1);
  // The value of the window starting at `forward`, in the record turned so
  // that this start lies mid-way.
  auto value_at = [&](const std::string& letters, Strand strand, int64_t forward) {
    const int64_t n = static_cast<int64_t>(letters.size());
    const int64_t turn = ((n / 2 - forward) % n + n) % n;
    const std::string rotated = letters.substr(static_cast<std::size_t>(n - turn)) +
                                letters.substr(0, static_cast<std::size_t>(n - turn));
    for (const Prediction& q : scan_strand(model, rotated, strand, everything)) {
      if (q.position == n / 2) return q.value;
    }
    return -std::numeric_limits<float>::infinity();
  };

  GeneRegion region{300, 50};
  region.circular = true;
  auto row_of = [&](const std::string& letters, const Gene& gene) {
    const std::vector<GenePromoter> rows =
        gene_promoters(model, model_tables(model), letters, {&gene}, region, NullCurve{}, one);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].found) << gene.id;
    EXPECT_EQ(rows[0].prediction.value, value_at(letters, gene.strand, rows[0].prediction.position))
        << gene.id;
    // The same window in the search of the whole circular strand.
    bool seen = false;
    for (const Prediction& q :
         scan_circular_strand(model, model_tables(model), letters, gene.strand, everything, one)) {
      if (q.position != rows[0].prediction.position) continue;
      seen = true;
      EXPECT_EQ(q.value, rows[0].prediction.value) << gene.id;
      EXPECT_EQ(tsv_window_fields(q), tsv_window_fields(rows[0].prediction)) << gene.id;
    }
    EXPECT_TRUE(seen) << gene.id;
    return rows[0];
  };

  const Gene p_gene{"plus_after_origin", "p", Strand::plus, 40, 300, 1};
  const GenePromoter p = row_of(p_record, p_gene);
  EXPECT_EQ(p.prediction.position, 20);
  EXPECT_EQ(p.distance, -20);
  EXPECT_EQ(p.prediction.start, L - 40);
  EXPECT_EQ(p.prediction.end, L + 39);
  EXPECT_EQ(p.windows, region.windows());

  const Gene m_gene{"minus_over_origin", "m", Strand::minus, 1, 10, 1};
  const GenePromoter m = row_of(m_record, m_gene);
  EXPECT_EQ(m.prediction.position, L - 20);
  EXPECT_EQ(m.distance, 30);  // into the gene, past the origin
  EXPECT_EQ(m.prediction.start, L - 20 - 19);
  EXPECT_EQ(m.prediction.end, L - 20 + 60);
  for (const FoundBox* box : {&m.prediction.box10, &m.prediction.box35}) {
    EXPECT_GE(box->start, 1);
    EXPECT_LE(box->start, L);
  }

  // A region longer than the record goes round it once, upstream first:
  // no distance reaches past the record's length.
  const Gene s_gene{"round_a_short_record", "s", Strand::plus, 100, 140, 1};
  const GenePromoter round = row_of(short_record, s_gene);
  EXPECT_EQ(round.windows, 150);
  EXPECT_GE(round.distance, -150);
  EXPECT_LT(round.distance, 0);
}

// p_region is a probability: over regions of fresh random sequence (a
// generator of its own, not the null's) it is about uniform.
TEST(GenePromoters, PRegionIsAboutUniformOnRandomSequence) {
  const Model model = load(std::string(QUVEL_SOURCE_DIR) + "/data");
  const GeneRegion region{300, 50};
  ScanSettings settings;
  Significance significance(model, model_tables(model), settings, 4, region.windows());
  std::mt19937_64 rng(77);
  std::string letters(2'000'000, 'A');
  for (char& c : letters) c = "ACGT"[rng() % 4];
  std::vector<Gene> genes;
  for (int64_t i = 1; i < 1000; ++i) {
    const int64_t at = i * 2000;
    genes.push_back(
        {"g" + std::to_string(i), "r", i % 2 ? Strand::plus : Strand::minus, at, at + 500, i});
  }
  std::vector<const Gene*> list;
  for (const Gene& g : genes) list.push_back(&g);
  Workers workers(4);
  const std::vector<GenePromoter> rows =
      gene_promoters(model, model_tables(model), letters, list, region,
                     significance.curve(gc_class(letters)), workers);
  for (const auto& [p, low, high] :
       {std::tuple{0.05, 0.025, 0.1}, {0.2, 0.14, 0.26}, {0.5, 0.43, 0.57}, {0.9, 0.85, 0.95}}) {
    const auto below = std::count_if(rows.begin(), rows.end(),
                                     [p = p](const GenePromoter& r) { return r.p_region <= p; });
    const double share = static_cast<double>(below) / static_cast<double>(rows.size());
    EXPECT_GE(share, low) << "p_region <= " << p;
    EXPECT_LE(share, high) << "p_region <= " << p;
  }
}

// The built program on hand-made GFF3 and BED: one row per gene, in the
// gene file's order within the input's record order, both formats.
TEST(QuvelScan, GenesGivesOneRowPerGeneFromGff3AndBed) {
  ScratchDir dir;
  std::mt19937 rng(8);
  std::string a = scantest::random_dna(rng, 3000);
  a.replace(600, 100, scantest::planted_promoter(rng));                       // plus, 670
  a.replace(2000, 100, reverse_complement(scantest::planted_promoter(rng)));  // minus, 2031
  const std::string b = scantest::random_dna(rng, 900);
  scantest::write_file(dir.file("in.fa"), scantest::fasta("a", a) + scantest::fasta("b", b));
  scantest::write_file(dir.file("genes.gff"),
                       "##gff-version 3\n"
                       "b\tx\tCDS\t850\t900\t.\t-\t0\tID=b_end\n"
                       "a\tx\tCDS\t700\t1000\t.\t+\t0\tID=a_plus\n"
                       "a\tx\tCDS\t1700\t2000\t.\t-\t0\tID=a_minus\n"
                       "b\tx\tCDS\t1\t120\t.\t-\t0\tID=b_start\n");
  scantest::write_file(dir.file("genes.bed"),
                       "b\t849\t900\tb_end\t0\t-\n"
                       "a\t699\t1000\ta_plus\t0\t+\n"
                       "a\t1699\t2000\ta_minus\t0\t-\n"
                       "b\t0\t120\tb_start\t0\t-\n");
  auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-m", scantest::kLooseModel};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("in.fa"));
    const scantest::RunResult r = scantest::run_scan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string tsv = run({"--genes", dir.file("genes.gff"), "-f", "tsv", "-j", "1"});
  EXPECT_EQ(run({"--genes", dir.file("genes.bed"), "-f", "tsv", "-j", "4"}), tsv);
  std::vector<std::string> lines = scantest::lines_of(tsv);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("# chance: ", 0), 0u) << lines[0];
  lines.erase(lines.begin());
  EXPECT_EQ(lines[0], format_gene_header(Format::tsv, RunInfo{}).substr(0, lines[0].size()));
  std::vector<std::vector<std::string>> f;
  for (std::size_t i = 1; i < lines.size(); ++i) f.push_back(scantest::split(lines[i], '\t'));
  for (const auto& row : f) ASSERT_EQ(row.size(), 22u) << row[0];
  EXPECT_EQ(f[0][0], "a_plus");
  EXPECT_EQ(f[0][5], "670");
  EXPECT_EQ(f[0][6], "-30");
  EXPECT_EQ(f[1][0], "a_minus");
  EXPECT_EQ(f[1][2], "-");
  EXPECT_EQ(f[1][5], "2031");
  EXPECT_EQ(f[1][6], "-31");
  EXPECT_EQ(f[2][0], "b_end");  // b's genes in the gene file's order
  EXPECT_EQ(f[2][5], ".");      // its region is past the minus strand's last window
  EXPECT_EQ(f[3][0], "b_start");
  EXPECT_NE(f[3][5], ".");
  for (const auto& row : f) {
    if (row[5] == ".") continue;
    const double fp = std::stod(row[8]);
    const double p = std::stod(row[9]);
    EXPECT_GT(fp, 0.0);
    EXPECT_GT(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
  // The planted promoters are far better than chance in their regions.
  EXPECT_LT(std::stod(f[0][9]), 0.01);
  EXPECT_LT(std::stod(f[1][9]), 0.01);

  const std::string gff =
      run({"--genes", dir.file("genes.gff"), "-j", "4", "--upstream", "100", "--downstream", "0"});
  EXPECT_NE(gff.find("\tpromoter\t610\t689\t"), std::string::npos) << gff;
  EXPECT_NE(gff.find(";gene=a_minus;distance=-31;p_region="), std::string::npos) << gff;
  EXPECT_EQ(gff.find("gene=b_end"), std::string::npos);
  EXPECT_NE(gff.find("gene=b_start"), std::string::npos);
  if (scantest::have_program("gt")) {
    scantest::write_file(dir.file("out.gff3"), gff);
    const scantest::RunResult check =
        scantest::run_shell("gt gff3validator " + scantest::quoted(dir.file("out.gff3")));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // Circular records: b_end's region goes round the origin.
  const std::string round =
      run({"--genes", dir.file("genes.gff"), "-f", "tsv", "--circular", "-j", "4"});
  std::vector<std::string> round_lines = scantest::lines_of(round);
  ASSERT_EQ(round_lines.size(), 6u);
  round_lines.erase(round_lines.begin());
  // a's rows are the same but for the q-values, which count b_end's window now.
  for (std::size_t i : {1, 2}) {
    std::vector<std::string> linear = scantest::split(lines[i], '\t');
    std::vector<std::string> circular = scantest::split(round_lines[i], '\t');
    ASSERT_EQ(circular.size(), linear.size());
    linear.erase(linear.begin() + 10);
    circular.erase(circular.begin() + 10);
    EXPECT_EQ(circular, linear);
  }
  const std::vector<std::string> b_end = scantest::split(round_lines[3], '\t');
  EXPECT_EQ(b_end[0], "b_end");
  ASSERT_NE(b_end[5], ".");
  // Upstream of its first position, 900, along the minus strand: past the
  // record's end, round to its start.
  const long distance = std::stol(b_end[6]);
  EXPECT_GT(900 - distance, 900);
  EXPECT_EQ(std::stol(b_end[5]), (900 - distance - 1) % 900 + 1);
  EXPECT_NE(
      run({"--genes", dir.file("genes.gff"), "--circular", "-j", "4"}).find("Is_circular=true"),
      std::string::npos);

  // A gene on a record the input lacks, and BED output, are errors.
  scantest::write_file(dir.file("other.bed"), "a\t0\t10\tx\t0\t+\nz\t5\t10\tlost\t0\t-\n");
  const scantest::RunResult lost = scantest::run_scan(
      {"-m", scantest::kLooseModel, "--genes", dir.file("other.bed"), dir.file("in.fa")});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("other.bed:2: no record 'z' in the input for gene 'lost'"),
            std::string::npos)
      << lost.err;
  EXPECT_EQ(
      scantest::run_scan({"--genes", dir.file("other.bed"), "-f", "bed", dir.file("in.fa")}).status,
      2);
}

// The gene file as users give it: gzip, or standard input, with the same
// rows as plain; what was taken said on standard error; its errors with
// file and line, their control characters escaped; an endless line
// refused at once.
TEST(QuvelScan, GeneFilesFromGzipAndStandardInputAndTheirErrors) {
  ScratchDir dir;
  std::mt19937 rng(9);
  scantest::write_file(dir.file("in.fa"), scantest::fasta("a", scantest::random_dna(rng, 2000)) +
                                              scantest::fasta("b", scantest::random_dna(rng, 900)));
  const std::string gff =
      "##gff-version 3\n"
      "a\tx\tgene\t700\t1000\t.\t+\t.\tID=a1\n"
      "a\tx\tCDS\t700\t1000\t.\t+\t0\tID=a1.cds\n"
      "b\tx\tCDS\t300\t800\t.\t-\t0\tID=b1\n";
  scantest::write_file(dir.file("g.gff"), gff);
  scantest::write_gzip(dir.file("g.gff.gz"), {gff});
  auto scan = [&](const std::string& genes, const std::string& input = "") {
    std::string command = input + " " + scantest::quoted(QUVEL_SCAN_BINARY) + " -m " +
                          scantest::quoted(scantest::kLooseModel) + " -f tsv --genes " +
                          scantest::quoted(genes) + " " + scantest::quoted(dir.file("in.fa"));
    return scantest::run_shell(command);
  };
  const scantest::RunResult plain = scan(dir.file("g.gff"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(scantest::lines_of(plain.out).size(), 4u) << plain.out;  // chance line, header, a1, b1
  EXPECT_NE(plain.out.find("\na1\ta\t+\t700\t1000\t"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nb1\tb\t-\t300\t800\t"), std::string::npos) << plain.out;
  EXPECT_NE(plain.err.find("quvel-scan: note: '" + dir.file("g.gff") +
                           "': gene features on 1 record, CDS features on 1 record without gene "
                           "features ('b')\n"),
            std::string::npos)
      << plain.err;
  for (const scantest::RunResult& same :
       {scan(dir.file("g.gff.gz")), scan("-", "<" + scantest::quoted(dir.file("g.gff.gz")))}) {
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, plain.out);
  }

  const struct {
    const char* label;
    std::string genes;
    std::string message;
  } errors[] = {
      {"another assembly's gene", "a\t2500\t2600\tfar\t0\t+\n",
       ":1: start 2501 of 'far' on 'a' (2000 letters) is past the record's end"},
      {"two genes of one ID",
       "a\tx\tCDS\t100\t200\t.\t+\t0\tID=x\na\tx\tCDS\t900\t1000\t.\t+\t0\tID=x\n",
       ":2: feature 'x' of line 1 has a part here 699 positions away"},
      {"control characters", "a\t0\t10\tg\t0\t\x1b[2J\x07\n", ":1: invalid strand '\\x1B[2J\\x07'"},
      {"a line end in an ID",
       "a\tx\tCDS\t1\t9\t.\t+\t0\tID=y%0Aquvel-scan: forged\n"
       "a\tx\tCDS\t5\t9\t.\t-\t0\tID=y%0Aquvel-scan: forged\n",
       ":2: feature 'y\\x0Aquvel-scan: forged' of line 1 is on another strand here"},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.label);
    scantest::write_file(dir.file("bad"), row.genes);
    const scantest::RunResult r = scan(dir.file("bad"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(dir.file("bad") + row.message), std::string::npos) << r.err;
    const std::vector<std::string> lines = scantest::lines_of(r.err);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("quvel-scan: note: ", 0) != 0; }),
        1)
        << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  }
  // An endless line of NULs: refused at the limit, not held.
  const scantest::RunResult endless = scan("/dev/zero");
  EXPECT_EQ(endless.status, 1);
  EXPECT_NE(endless.err.find("/dev/zero:1: line longer than 1048576 bytes"), std::string::npos)
      << endless.err;
}

// Rates are never 0: a region longer than the null's blocks is rated from
// them as independent blocks, and a planted promoter far better than any
// block of the null still gets a small rate; a region of a circular record
// goes round it at most once; a circular record shorter than a window is
// refused, in gene mode as for whole strands.
TEST(QuvelScan, GeneRatesStayAboveZeroAndCircularRecordsHoldTheirWindows) {
  ScratchDir dir;
  std::mt19937 rng(12);
  std::string letters = scantest::random_dna(rng, 130'000);
  letters.replace(120'000, 100, scantest::planted_promoter(rng));  // plus, start 120070
  scantest::write_file(dir.file("in.fa"), scantest::fasta("r", letters));
  scantest::write_file(dir.file("g.bed"),
                       "r\t120099\t120300\tplanted\t0\t+\n"
                       "r\t60000\t60300\trandom\t0\t-\n");
  for (const char* upstream : {"300", "100000"}) {
    SCOPED_TRACE(upstream);
    const scantest::RunResult r =
        scantest::run_scan({"-m", scantest::kLooseModel, "-f", "tsv", "-j", "4", "--genes",
                            dir.file("g.bed"), "--upstream", upstream, dir.file("in.fa")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : scantest::lines_of(r.out)) {
      if (line.rfind("planted\t", 0) == 0 || line.rfind("random\t", 0) == 0) {
        rows.push_back(scantest::split(line, '\t'));
      }
    }
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const auto& row : rows) {
      const double fp = std::stod(row[8]);
      const double p = std::stod(row[9]);
      EXPECT_GT(fp, 0.0) << row[0];
      EXPECT_GT(p, 0.0) << row[0];
      EXPECT_LE(p, 1.0) << row[0];
    }
    EXPECT_EQ(rows[0][5], "120070");
    EXPECT_LT(std::stod(rows[0][9]), 1e-3);
  }

  // A circular record shorter than a window.
  scantest::write_file(dir.file("short.fa"), scantest::fasta("r", letters) +
                                                 scantest::fasta("tiny", letters.substr(0, 79)));
  scantest::write_file(dir.file("tiny.bed"), "tiny\t10\t40\tt\t0\t+\n");
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--genes", dir.file("tiny.bed")}}) {
    std::vector<std::string> args = {"-m", scantest::kLooseModel, "--circular"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back(dir.file("short.fa"));
    const scantest::RunResult r = scantest::run_scan(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("short.fa") + ":2169: record 'tiny' has 79 letters, fewer than "
                                                "a window's 80: it cannot be read as a circle"),
              std::string::npos)
        << r.err;
    args.erase(args.begin() + 2);  // linear, the short record is only short
    EXPECT_EQ(scantest::run_scan(args).status, 0);
  }
}

// Prodigal's genes of phage lambda: one row each, and cro's promoter is
// lambda's pR.
TEST(QuvelScan, GenesOfLambdaPredictedByProdigal) {
  if (!scantest::have_program("prodigal")) GTEST_SKIP() << "prodigal is not installed";
  ScratchDir dir;
  const std::string lambda = std::string(QUVEL_SOURCE_DIR) + "/examples/lambda.fasta";
  // Lambda is too short to train on: Prodigal's metagenomic mode, which
  // also finds cro.
  const scantest::RunResult prodigal =
      scantest::run_shell("prodigal -q -p meta -f gff -i " + scantest::quoted(lambda) + " -o " +
                          scantest::quoted(dir.file("lambda.gff")));
  ASSERT_EQ(prodigal.status, 0) << prodigal.err;
  std::size_t cds = 0;
  for (const std::string& line : scantest::lines_of(scantest::read_file(dir.file("lambda.gff")))) {
    if (!line.empty() && line[0] != '#') ++cds;
  }
  const scantest::RunResult r =
      scantest::run_scan({"-m", std::string(QUVEL_SOURCE_DIR) + "/data", "-f", "tsv", "--genes",
                          dir.file("lambda.gff"), lambda});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = scantest::lines_of(r.out);
  ASSERT_GT(cds, 50u);
  EXPECT_EQ(lines.size(), cds + 2);  // the chance line and the header too
  ASSERT_EQ(lines.at(0).rfind("# chance: ", 0), 0u);
  bool cro = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::vector<std::string> f = scantest::split(line, '\t');
    if (f[2] != "+" || f[3] != "38041") continue;
    cro = true;
    EXPECT_NEAR(std::stol(f[5]), 38024, 5) << line;
    EXPECT_LT(std::stod(f[9]), 0.05) << line;
  }
  EXPECT_TRUE(cro) << r.out;
}

}  // namespace
}  // namespace quvel::scan
