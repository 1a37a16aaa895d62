// quvel-scan --merge: the promoters written into an annotation as one sorted
// GFF3 file; the merge itself on hand-made text, and the built program on
// Prodigal's annotation of lambda and on a small Bakta-style one, checked by
// genometools.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "helpers.h"
#include "scan/merge.h"

namespace quvel::scan {
namespace {

// An annotation out of order (a multi-line CDS, a gene after its parts, a
// comment among the features, its own ### and FASTA) and quvel-scan's output
// of gene mode: the features come out as trees sorted by record, start and
// end, the annotation's lines as they were, one header.
TEST(MergeGff3, SortsTreesAndKeepsTheAnnotationsLines) {
  const Gff3File annotation = parse_gff3(
      "##gff-version 3.1.26\n"
      "##feature-ontology so.obo\n"
      "##species https://example.org/562\n"
      "##sequence-region plasmid 1 3000\n"
      "# made by hand\n"
      "c1\tx\tCDS\t900\t950\t.\t+\t0\tID=cds2;Parent=g2\n"
      "c1\tx\tCDS\t400\t700\t.\t+\t0\tID=cds1;Parent=g1;\n"
      "c1\tx\tCDS\t300\t350\t.\t+\t2\tID=cds1;Parent=g1;\n"
      "c1\tx\tgene\t300\t700\t.\t+\t.\tID=g1\n"
      "###\n"
      "# between records\n"
      "plasmid\tx\tregion\t1\t3000\t.\t+\t.\tID=plasmid;Is_circular=true\n"
      "c1\tx\tgene\t900\t950\t.\t+\t.\tID=g2\n"
      "c1\tx\trepeat_region\t10\t20\t.\t.\t.\tnote=no id\n"
      "##FASTA\n"
      ">c1\nACGT\n",
      "ann.gff3");
  const Gff3File ours = parse_gff3(
      "##gff-version 3\n"
      "##feature-ontology http://purl.obolibrary.org/obo/so.obo\n"
      "#!processor quvel-scan\n"
      "##sequence-region c1 1 1000\n"
      "c1\tquvel-scan\tregion\t1\t1000\t.\t.\t.\tID=c1\n"
      "c1\tquvel-scan\tpromoter\t200\t279\t1.5\t+\t.\tID=c1:g1;Name=promoter of g1;gene=g1\n"
      "c1\tquvel-scan\tminus_10_signal\t250\t258\t7\t+\t.\tID=c1:g1:m10;Parent=c1:g1\n"
      "c1\tquvel-scan\tTSS\t260\t260\t.\t+\t.\tID=c1:g1:tss;promoter=c1:g1\n"
      "##sequence-region plasmid 1 3000\n"
      "plasmid\tquvel-scan\tregion\t1\t3000\t.\t.\t.\tID=plasmid\n"
      "plasmid\tquvel-scan\tpromoter\t5\t84\t2\t-\t.\tID=plasmid:g1;Name=promoter of x;gene=x\n",
      "ours");
  const std::string merged = merge_gff3(annotation, ours, false);
  EXPECT_EQ(
      merged,
      "##gff-version 3\n"
      "##feature-ontology http://purl.obolibrary.org/obo/so.obo\n"
      "##species https://example.org/562\n"
      "##sequence-region c1 1 1000\n"
      "##sequence-region plasmid 1 3000\n"
      "#!processor quvel-scan\n"
      "# made by hand\n"
      "# between records\n"
      "c1\tquvel-scan\tregion\t1\t1000\t.\t.\t.\tID=c1\n"
      "###\n"
      "c1\tx\trepeat_region\t10\t20\t.\t.\t.\tnote=no id\n"
      "c1\tquvel-scan\tTSS\t260\t260\t.\t+\t.\tID=c1:g1:tss;promoter=c1:g1\n"
      "###\n"
      "c1\tx\tgene\t300\t700\t.\t+\t.\tID=g1\n"
      "c1\tquvel-scan\tpromoter\t200\t279\t1.5\t+\t.\tID=c1:g1;Parent=g1;Name=promoter of "
      "g1;gene=g1\n"
      "c1\tquvel-scan\tminus_10_signal\t250\t258\t7\t+\t.\tID=c1:g1:m10;Parent=c1:g1\n"
      "c1\tx\tCDS\t300\t350\t.\t+\t2\tID=cds1;Parent=g1;\n"
      "c1\tx\tCDS\t400\t700\t.\t+\t0\tID=cds1;Parent=g1;\n"
      "###\n"
      "c1\tx\tgene\t900\t950\t.\t+\t.\tID=g2\n"
      "c1\tx\tCDS\t900\t950\t.\t+\t0\tID=cds2;Parent=g2\n"
      "###\n"
      "plasmid\tx\tregion\t1\t3000\t.\t+\t.\tID=plasmid;Is_circular=true\n"
      "###\n"
      "plasmid\tquvel-scan\tpromoter\t5\t84\t2\t-\t.\tID=plasmid:g1;Name=promoter of x;gene=x\n"
      "###\n");
  EXPECT_EQ(merge_gff3(annotation, ours, true), merged + "##FASTA\n>c1\nACGT\n");
}

TEST(MergeGff3, RefusesWhatCannotBeMerged) {
  const Gff3File ours = parse_gff3(
      "##gff-version 3\n##sequence-region c1 1 1000\n"
      "c1\tquvel-scan\tpromoter\t200\t279\t1.5\t+\t.\tID=c1:p1\n",
      "ours");
  const struct {
    const char* annotation;
    const char* message;
  } rows[] = {
      {"c2\tx\tgene\t1\t9\t.\t+\t.\tID=g\n",
       "a:1: record 'c2' is neither in the input nor in a sequence-region line"},
      {"##sequence-region c1 1 999\n", "a:1: record 'c1' has 1000 letters in the input, not 999"},
      {"c1\tx\tgene\t1\t9\t.\t+\t.\tID=c1%3Ap1\n", "a:1: the ID 'c1:p1' is quvel-scan's too"},
      {"c1\tx\tgene\t1\t9\t.\t+\n", "a:1: a GFF3 feature line has 9 tab-separated columns"},
      {"c1\tx\tgene\t9\t1\t.\t+\t.\tID=g\n", "a:1: invalid feature span"},
      {"##sequence-region c1 5 999\n",
       "a:1: a sequence-region line is '##sequence-region SEQID 1 END'"},
  };
  for (const auto& row : rows) {
    try {
      merge_gff3(parse_gff3(row.annotation, "a"), ours, false);
      ADD_FAILURE() << "no error for " << row.annotation;
    } catch (const ScanError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
  EXPECT_THROW(read_gff3_file("/nonexistent/annotation.gff3"), ScanError);
}

// The feature lines of a GFF3 text (up to its FASTA section).
std::vector<std::string> feature_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : scantest::lines_of(text)) {
    if (line == "##FASTA") break;
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// What genometools says of a merged file: it passes the validator with the
// ontology's type check, and sorting and tidying change nothing (the file
// as genometools writes it, with and without -sort -tidy).
void expect_genometools_accept(const std::string& path) {
  const scantest::RunResult valid =
      scantest::run_shell("gt gff3validator -typecheck so " + scantest::quoted(path));
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  const scantest::RunResult as_is =
      scantest::run_shell("gt gff3 -retainids " + scantest::quoted(path));
  const scantest::RunResult sorted =
      scantest::run_shell("gt gff3 -sort -tidy -retainids " + scantest::quoted(path));
  ASSERT_EQ(as_is.status, 0) << as_is.err;
  ASSERT_EQ(sorted.status, 0) << sorted.err;
  EXPECT_GT(feature_lines(as_is.out).size(), 10u);
  EXPECT_EQ(as_is.out, sorted.out);
}

// Every feature line of the annotation is in the merged file as it was; one
// header, one sequence-region per record.
void expect_annotation_kept(const std::string& annotation, const std::string& merged,
                            std::size_t records) {
  const std::vector<std::string> kept = feature_lines(merged);
  const std::multiset<std::string> in_merged(kept.begin(), kept.end());
  for (const std::string& line : feature_lines(annotation)) {
    EXPECT_EQ(in_merged.count(line), 1u) << line;
  }
  const std::vector<std::string> lines = scantest::lines_of(merged);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("##gff-version", 0) == 0; }),
            1);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.rfind("##sequence-region ", 0) == 0; }),
      static_cast<long>(records));
  EXPECT_EQ(merged.find("##FASTA"), std::string::npos);
}

TEST(QuvelScanMerge, IntoProdigalsAnnotationOfLambda) {
  if (!scantest::have_program("gt") || !scantest::have_program("prodigal")) {
    GTEST_SKIP() << "needs gt (genometools) and prodigal";
  }
  scantest::ScratchDir dir;
  const std::string lambda = std::string(QUVEL_SOURCE_DIR) + "/examples/lambda.fasta";
  const std::string prodigal = dir.file("lambda.gff");
  ASSERT_EQ(scantest::run_shell("prodigal -q -p meta -f gff -i " + scantest::quoted(lambda) +
                                " -o " + scantest::quoted(prodigal))
                .status,
            0);
  const std::string merged = dir.file("merged.gff3");
  const scantest::RunResult s =
      scantest::run_scan({"-q", "--model", std::string(QUVEL_SOURCE_DIR) + "/data", "--merge",
                          prodigal, "-o", merged, lambda});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string text = scantest::read_file(merged);
  expect_annotation_kept(scantest::read_file(prodigal), text, 1);
  EXPECT_NE(text.find("\tquvel-scan\tpromoter\t"), std::string::npos);
  EXPECT_NE(text.find("\tquvel-scan\tregion\t1\t48502\t"), std::string::npos);
  expect_genometools_accept(merged);
}

// Two contigs of lambda annotated as Bakta writes them: region, gene and CDS
// features (CDS part of its gene) and the sequences in a ##FASTA section.
struct BaktaStyle {
  std::string fasta;       // the contigs
  std::string annotation;  // the GFF3, its FASTA section last
};

BaktaStyle bakta_style() {
  std::ifstream in(std::string(QUVEL_SOURCE_DIR) + "/examples/lambda.fasta");
  std::string letters, line;
  std::getline(in, line);
  while (std::getline(in, line)) letters += line;
  const std::string contig1 = letters.substr(35000, 10000);  // lambda 35001-45000
  const std::string contig2 = letters.substr(0, 8000);
  const std::string fasta =
      scantest::fasta("contig_1", contig1) + scantest::fasta("contig_2", contig2);
  std::string gff =
      "##gff-version 3\n"
      "##feature-ontology https://github.com/The-Sequence-Ontology/SO-Ontologies/blob/v3.1/so.obo\n"
      "# Annotated with Bakta\n"
      "##sequence-region contig_1 1 10000\n"
      "##sequence-region contig_2 1 8000\n"
      "contig_1\tBakta\tregion\t1\t10000\t.\t+\t.\tID=contig_1;Name=contig_1\n"
      "contig_1\tProdigal\tgene\t2227\t2940\t.\t-\t.\tID=LAM_00010_gene;Name=cI;locus_tag=LAM_"
      "00010\n"
      "contig_1\tProdigal\tCDS\t2227\t2940\t.\t-\t0\tID=LAM_00010;Name=repressor protein cI;"
      "locus_tag=LAM_00010;product=repressor protein cI;Parent=LAM_00010_gene\n"
      "contig_1\tProdigal\tgene\t3041\t3241\t.\t+\t.\tID=LAM_00015_gene;Name=cro;locus_tag=LAM_"
      "00015\n"
      "contig_1\tProdigal\tCDS\t3041\t3241\t.\t+\t0\tID=LAM_00015;Name=Cro;locus_tag=LAM_00015;"
      "product=antirepressor Cro;Parent=LAM_00015_gene\n"
      "contig_2\tBakta\tregion\t1\t8000\t.\t+\t.\tID=contig_2;Name=contig_2\n"
      "contig_2\tProdigal\tgene\t191\t736\t.\t+\t.\tID=LAM_00020_gene;Name=nu1;locus_tag=LAM_"
      "00020\n"
      "contig_2\tProdigal\tCDS\t191\t736\t.\t+\t0\tID=LAM_00020;Name=terminase small subunit;"
      "locus_tag=LAM_00020;product=terminase small subunit;Parent=LAM_00020_gene\n"
      "contig_2\tProdigal\tgene\t711\t2636\t.\t+\t.\tID=LAM_00025_gene;Name=A;locus_tag=LAM_00025\n"
      "contig_2\tProdigal\tCDS\t711\t2636\t.\t+\t0\tID=LAM_00025;Name=terminase large subunit;"
      "locus_tag=LAM_00025;product=terminase large subunit;Parent=LAM_00025_gene\n";
  return {fasta, gff + "##FASTA\n" + fasta};
}

TEST(QuvelScanMerge, IntoABaktaStyleAnnotationWholeStrandsAndGeneMode) {
  if (!scantest::have_program("gt")) GTEST_SKIP() << "needs gt (genometools)";
  scantest::ScratchDir dir;
  const BaktaStyle bakta = bakta_style();
  const std::string annotation = dir.file("bakta.gff3");
  const std::string contigs = dir.file("contigs.fna");
  scantest::write_file(annotation, bakta.annotation);
  scantest::write_file(contigs, bakta.fasta);
  const std::string model = std::string(QUVEL_SOURCE_DIR) + "/data";
  ASSERT_EQ(
      scantest::run_shell("gt gff3validator -typecheck so " + scantest::quoted(annotation)).status,
      0);

  // Whole strands, at a threshold low enough for promoters on both contigs.
  const std::string merged = dir.file("merged.gff3");
  scantest::RunResult s = scantest::run_scan(
      {"-q", "-m", model, "-t", "-5", "--merge", annotation, "-o", merged, contigs});
  ASSERT_EQ(s.status, 0) << s.err;
  std::string text = scantest::read_file(merged);
  expect_annotation_kept(bakta.annotation, text, 2);
  // The annotation's regions stand for the records'; its ontology line is quvel-scan's.
  EXPECT_EQ(text.find("\tquvel-scan\tregion\t"), std::string::npos);
  EXPECT_EQ(text.find("SO-Ontologies"), std::string::npos);
  EXPECT_NE(text.find("contig_2\tquvel-scan\tpromoter\t"), std::string::npos);
  expect_genometools_accept(merged);

  // Gene mode: each promoter a part of its gene.
  const std::string genes = dir.file("genes.gff3");
  s = scantest::run_scan(
      {"-q", "-m", model, "--genes", annotation, "--merge", annotation, "-o", genes, contigs});
  ASSERT_EQ(s.status, 0) << s.err;
  text = scantest::read_file(genes);
  expect_annotation_kept(bakta.annotation, text, 2);
  for (const char* gene :
       {"LAM_00010_gene", "LAM_00015_gene", "LAM_00020_gene", "LAM_00025_gene"}) {
    EXPECT_NE(text.find(";Parent=" + std::string(gene) + ";Name=promoter of " + gene),
              std::string::npos)
        << gene;
  }
  expect_genometools_accept(genes);

  // The FASTA section on request, as it was.
  s = scantest::run_scan({"-q", "-m", model, "--merge", annotation, "--keep-fasta", contigs});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out.substr(s.out.find("##FASTA\n")), "##FASTA\n" + bakta.fasta);
  scantest::write_file(dir.file("with-fasta.gff3"), s.out);
  EXPECT_EQ(scantest::run_shell("gt gff3validator " + scantest::quoted(dir.file("with-fasta.gff3")))
                .status,
            0);

  // Wrong use.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--merge", annotation, "-f", "tsv", contigs},
        std::vector<std::string>{"--keep-fasta", contigs},
        std::vector<std::string>{"--merge", annotation, "-o", annotation, contigs}}) {
    std::vector<std::string> full = {"-m", model};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(scantest::run_scan(full).status, 2) << args[0];
  }
  EXPECT_EQ(scantest::read_file(annotation), bakta.annotation);
}

}  // namespace
}  // namespace quvel::scan
