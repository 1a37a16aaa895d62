// --annotation: each prediction's place among the genes and the next gene
// start downstream on its strand.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "scan/annotation.h"

namespace quvel::scan {
namespace {

// Genes on both strands, one record: an operon's two plus genes, a minus
// gene, and a plus gene far on.
std::vector<Gene> hand_genes() {
  return {
      {"p1", "r", Strand::plus, 1001, 1500, 1},
      {"p2", "r", Strand::plus, 1601, 1900, 2},
      {"m1", "r", Strand::minus, 3001, 3600, 3},
      {"p3", "r", Strand::plus, 5001, 6000, 4},
  };
}

TEST(Annotation, PlacesAPositionAndFindsTheNextStartDownstreamOnItsStrand) {
  const Annotation annotation(hand_genes());
  const struct {
    Strand strand;
    int64_t position;
    Place place;
    const char* next;  // "" for none
    int64_t distance;
  } rows[] = {
      {Strand::plus, 701, Place::upstream, "p1", 300},    // the farthest upstream
      {Strand::plus, 700, Place::intergenic, "p1", 301},  // one further
      {Strand::plus, 1000, Place::upstream, "p1", 1},
      {Strand::plus, 1001, Place::in_gene_sense, "p1", 0},  // a gene's own start is in it
      {Strand::plus, 1200, Place::in_gene_sense, "p2", 401},
      {Strand::plus, 1400, Place::upstream, "p2", 201},  // in p1, upstream of p2
      {Strand::plus, 3300, Place::in_gene_antisense, "p3", 1701},
      {Strand::plus, 6500, Place::intergenic, "", 0},   // no plus gene after it
      {Strand::minus, 3601, Place::upstream, "m1", 1},  // upstream is past the end
      {Strand::minus, 3900, Place::upstream, "m1", 300},
      {Strand::minus, 3901, Place::intergenic, "m1", 301},
      {Strand::minus, 3300, Place::in_gene_sense, "", 0},  // m1 starts at 3600, behind it
      {Strand::minus, 5500, Place::in_gene_antisense, "m1", 1900},
      {Strand::minus, 1300, Place::in_gene_antisense, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.position) + (row.strand == Strand::plus ? "+" : "-"));
    const GeneContext c = annotation.context("r", row.strand, row.position);
    EXPECT_EQ(place_name(c.place), place_name(row.place));
    EXPECT_EQ(c.next == nullptr ? "" : c.next->id, row.next);
    if (c.next != nullptr) {
      EXPECT_EQ(c.distance, row.distance);
    }
  }
  // Another record has no genes here.
  const GeneContext other = annotation.context("s", Strand::plus, 900);
  EXPECT_EQ(other.place, Place::intergenic);
  EXPECT_EQ(other.next, nullptr);
  EXPECT_TRUE(annotation.has_record("r"));
  EXPECT_FALSE(annotation.has_record("s"));
}

// The same genes as a hand-made GFF3 and as BED, promoters planted in each
// place on both strands: TSV columns and GFF3 attributes, the same for any
// threads, and GFF3 that passes the ontology check.
TEST(QuvelScan, AnnotationPlacesEachPredictionInTsvAndGff3) {
  scantest::ScratchDir dir;
  std::mt19937 rng(31);
  std::string r = scantest::random_dna(rng, 8000);
  // 0-based offsets of the 100-letter pieces; a plus piece's promoter is at
  // offset + 70, a minus piece's at offset + 31 (forward coordinates).
  const struct {
    int64_t offset;
    bool minus;
    int64_t position;
    const char* place;
    const char* next;
    const char* distance;
  } planted[] = {
      {800, false, 870, "upstream", "p1", "131"},
      {1200, false, 1270, "in_gene_sense", "p2", "331"},
      {1400, false, 1470, "upstream", "p2", "131"},
      {2200, false, 2270, "intergenic", "p3", "2731"},
      {3300, false, 3370, "in_gene_antisense", "p3", "1631"},
      {3700, true, 3731, "upstream", "m1", "131"},
      {3200, true, 3231, "in_gene_sense", ".", "."},
      {5400, true, 5431, "in_gene_antisense", "m1", "1831"},
      {7000, false, 7070, "intergenic", ".", "."},
  };
  for (const auto& p : planted) {
    const std::string piece = scantest::planted_promoter(rng);
    r.replace(static_cast<std::size_t>(p.offset), 100, p.minus ? reverse_complement(piece) : piece);
  }
  scantest::write_file(dir.file("in.fa"), scantest::fasta("r", r));
  scantest::write_file(dir.file("genes.gff3"),
                       "##gff-version 3\n"
                       "r\tx\tgene\t1001\t1500\t.\t+\t.\tID=p1\n"
                       "r\tx\tgene\t1601\t1900\t.\t+\t.\tID=p2\n"
                       "r\tx\tgene\t3001\t3600\t.\t-\t.\tID=m1\n"
                       "r\tx\tgene\t5001\t6000\t.\t+\t.\tID=p3\n");
  scantest::write_file(dir.file("genes.bed"),
                       "r\t1000\t1500\tp1\t0\t+\nr\t1600\t1900\tp2\t0\t+\n"
                       "r\t3000\t3600\tm1\t0\t-\nr\t5000\t6000\tp3\t0\t+\n");
  auto scan = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-m", scantest::kLooseModel, "-d", "0", dir.file("in.fa")};
    args.insert(args.end(), extra.begin(), extra.end());
    const scantest::RunResult run = scantest::run_scan(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  const std::string tsv = scan({"-f", "tsv", "--annotation", dir.file("genes.gff3"), "-j1"});
  EXPECT_EQ(scan({"-f", "tsv", "--annotation", dir.file("genes.bed"), "-j8"}), tsv);
  const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(tsv);
  ASSERT_FALSE(rows.empty());
  for (const auto& p : planted) {
    SCOPED_TRACE(p.position);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const scantest::TsvRow& x) {
      return x.position == p.position && (x.strand == '-') == p.minus;
    });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->field.at("place"), p.place);
    EXPECT_EQ(row->field.at("next_gene"), p.next);
    EXPECT_EQ(row->field.at("next_gene_distance"), p.distance);
  }
  // Without --annotation there are no such columns.
  EXPECT_EQ(scantest::parse_tsv(scan({"-f", "tsv"})).at(0).field.count("place"), 0u);

  const std::string gff = scan({"--annotation", dir.file("genes.gff3")});
  EXPECT_NE(gff.find(";position=870;rank="), std::string::npos);
  for (const std::string& line : scantest::lines_of(gff)) {
    if (line.find(";position=870;") != std::string::npos) {
      EXPECT_NE(line.find(";place=upstream;next_gene=p1;next_gene_distance=131;"),
                std::string::npos)
          << line;
    }
    if (line.find(";position=7070;") != std::string::npos) {
      EXPECT_NE(line.find(";place=intergenic;inference="), std::string::npos) << line;
    }
  }
  if (scantest::have_program("gt")) {
    scantest::write_file(dir.file("out.gff3"), gff);
    const scantest::RunResult check = scantest::run_shell("gt gff3validator -typecheck so " +
                                                          scantest::quoted(dir.file("out.gff3")));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // Wrong use, and an annotation of other records.
  scantest::write_file(dir.file("other.bed"), "chrX\t10\t100\tx\t0\t+\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } errors[] = {
      {{"-f", "bed", "--annotation", dir.file("genes.bed")},
       2,
       "--annotation writes gff3 or tsv only"},
      {{"--genes", dir.file("genes.bed"), "--annotation", dir.file("genes.bed")},
       2,
       "not gene mode"},
      {{"--annotation", dir.file("other.bed")}, 1, "other.bed: no gene on any record of the input"},
      {{"--annotation", dir.file("missing.gff3")}, 1, "missing.gff3"},
  };
  for (const auto& e : errors) {
    std::vector<std::string> args = {"-m", scantest::kLooseModel, dir.file("in.fa")};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const scantest::RunResult run = scantest::run_scan(args);
    EXPECT_EQ(run.status, e.status) << e.message;
    EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quvel::scan
