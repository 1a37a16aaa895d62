// Runs the built quvel-scan (and quvel) as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "helpers.h"

namespace quvel::scan {
namespace {

using scantest::run_scan;
using scantest::ScratchDir;

// ------------------------------------------------- quvel's report, parsed

struct ReportSite {
  // Both are kept without their trailing blanks, to compare with the TSV fields.
  std::string name, text;
  long position = 0;
  int score = 0;
};
struct ReportPromoter {
  long position = 0;
  // Kept as printed, so that the comparison is on the report's own digits and not on a number read
  // back from them.
  std::string ldf;
  long b10 = 0, b35 = 0;
  std::string b10_seq, b35_seq;
  int b10_score = 0, b35_score = 0;
  std::vector<ReportSite> sites;
};

std::string trim_right(const std::string& s) {
  const auto last = s.find_last_not_of(' ');
  // An all-blank field becomes empty; npos + 1 would not be a usable length.
  return last == std::string::npos ? "" : s.substr(0, last + 1);
}
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  return first == std::string::npos ? "" : trim_right(s.substr(first));
}
// Columns from..to, 1-based and inclusive.
std::string cols(const std::string& line, std::size_t from, std::size_t to) {
  // A line that ends before `from` gives an empty string, and one that ends inside the range gives
  // what is there. A number read from an empty field makes std::stol throw, so a cut line fails
  // the test instead of reading as 0.
  return line.size() < from ? "" : line.substr(from - 1, to - from + 1);
}

// Reads the report in one pass. Promoter and box lines come first and fill the newest promoter;
// the site blocks follow in the same promoter order and are matched to promoters by counting their
// headings. The columns are those of the fixed-width layouts, so a changed layout needs changed
// numbers here.
std::vector<ReportPromoter> parse_report(const std::string& text) {
  const std::vector<std::string> lines = scantest::lines_of(text);
  std::vector<ReportPromoter> promoters;
  std::size_t site_block = 0;
  // The first four lines are the title, the length, the threshold and the count.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind(" Promoter Pos:", 0) == 0) {
      ReportPromoter p;
      // The label takes 14 columns, so the I7 position stands in 15-21; five columns of label
      // follow, then the F6.2 value in 27-32.
      p.position = std::stol(cols(l, 15, 21));
      p.ldf = trim(cols(l, 27, 32));
      promoters.push_back(p);
    } else if (l.rfind(" -10 box at pos.", 0) == 0) {
      promoters.back().b10 = std::stol(cols(l, 17, 23));
      promoters.back().b10_seq = cols(l, 25, 33);
      // The score has the same columns in both kinds of box line, because the -35 line makes up
      // for its three missing letters with three more blanks.
      promoters.back().b10_score = std::stoi(cols(l, 41, 45));
    } else if (l.rfind(" -35 box at pos.", 0) == 0) {
      promoters.back().b35 = std::stol(cols(l, 17, 23));
      promoters.back().b35_seq = cols(l, 25, 30);
      promoters.back().b35_score = std::stoi(cols(l, 41, 45));
    } else if (l.rfind(" For promoter at ", 0) == 0 || l.rfind(" No such sites", 0) == 0) {
      ++site_block;  // blocks follow the promoter order
    } else if (l.rfind("     ", 0) == 0) {
      ReportSite s;
      s.name = trim_right(cols(l, 6, 11));
      s.text = trim_right(cols(l, 15, 22));
      s.position = std::stol(cols(l, 36, 42));
      s.score = std::stoi(cols(l, 52, 54));
      // Headings that say there are no sites are counted too, or later sites would go to the wrong
      // promoter. A site line before the first heading would make the index wrap around, and at()
      // would throw.
      promoters.at(site_block - 1).sites.push_back(s);
    }
  }
  return promoters;
}

// Brings a TSV value to the two decimals of the report, so the two can be compared as text.
std::string two_decimals(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
  return text;
}

// A record with planted promoters on both strands, some lower-case and
// ambiguous letters, in lines of 60 (quvel reads 80 columns of a line).
std::string planted_record(unsigned seed, int promoters, std::size_t length) {
  // The seed fixes the whole record, but the draws share one generator: adding or moving a draw
  // changes everything after it.
  std::mt19937 rng(seed);
  std::string s = scantest::random_dna(rng, length);
  for (int k = 0; k < promoters; ++k) {
    std::string c = scantest::planted_promoter(rng);
    // Promoters 0, 2, 4 and so on stand on the plus strand, the others on the minus strand.
    if (k % 2) c = reverse_complement(c);
    // The replacement has the length of what it replaces, so the record keeps `length` letters.
    // `length` must be above 400, as the unsigned difference would be zero or wrap. A later
    // promoter may overwrite part of an earlier one, so `promoters` is not a count of what a scan
    // must find.
    s.replace(200 + rng() % (length - 400), c.size(), c);
  }
  for (int k = 0; k < 40; ++k) {
    // Starting below length - 30 keeps the 25 lower-cased letters inside the record.
    const std::size_t at = rng() % (length - 30);
    for (std::size_t j = at; j < at + 25; ++j) s[j] = static_cast<char>(std::tolower(s[j]));
    // The replaced letter may fall anywhere, planted promoters included.
    s[rng() % length] = "NRYU"[rng() % 4];
  }
  return s;
}

// Runs both programs on one file and one model and compares them promoter by promoter. A failed
// ASSERT leaves only this function, so the caller goes on with its next input.
void expect_same_as_quvel(const std::string& fasta_path, const std::string& model_dir) {
  ScratchDir dir;
  const std::string report_path = dir.file("report.txt");
  // quvel gets its model directory from the environment, while quvel-scan below gets the same one
  // as an option.
  const scantest::RunResult q = scantest::run_shell(
      "ZEL_DATA=" + scantest::quoted(model_dir) + " " + scantest::quoted(QUVEL_BINARY) + " " +
      scantest::quoted(fasta_path) + " " + scantest::quoted(report_path));
  ASSERT_EQ(q.status, 0) << q.err;
  const std::string report = scantest::read_file(report_path);
  const std::vector<ReportPromoter> expected = parse_report(report);

  const scantest::RunResult s =
      run_scan({"--format", "tsv", "--strand", "plus", "--model", model_dir, fasta_path});
  ASSERT_EQ(s.status, 0) << s.err;
  std::vector<scantest::TsvRow> rows = scantest::parse_tsv(s.out);
  // The report lists promoters in rank order, so the rows are put in that order before they are
  // paired by index.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });

  const std::vector<std::string> report_lines = scantest::lines_of(report);
  ASSERT_GE(report_lines.size(), 4u);
  // The count is the I6 field after 33 columns of label. Checking it against the rows as well as
  // the parsed promoters shows that the parser missed none.
  ASSERT_EQ(std::stoul(cols(report_lines[3], 34, 39)), rows.size());
  ASSERT_EQ(expected.size(), rows.size());
  for (std::size_t m = 0; m < rows.size(); ++m) {
    SCOPED_TRACE("promoter " + std::to_string(m + 1));
    // The sizes were asserted equal above, so this index is valid for both lists.
    const ReportPromoter& e = expected[m];
    const scantest::TsvRow& r = rows[m];
    EXPECT_EQ(r.rank, static_cast<int>(m + 1));
    EXPECT_EQ(r.strand, '+');
    EXPECT_EQ(r.position, e.position);
    EXPECT_EQ(two_decimals(r.value), e.ldf);
    // The reported span is 80 letters: a promoter at 61 covers 1 to 80.
    EXPECT_EQ(r.start, e.position - 60);
    EXPECT_EQ(r.end, e.position + 19);
    EXPECT_EQ(r.b10_start, e.b10);
    EXPECT_EQ(r.b10_seq, e.b10_seq);
    EXPECT_EQ(r.b10_score, e.b10_score);
    EXPECT_EQ(r.b35_start, e.b35);
    EXPECT_EQ(r.b35_seq, e.b35_seq);
    EXPECT_EQ(r.b35_score, e.b35_score);
    // An ASSERT, because the loop below indexes both lists by the same number.
    ASSERT_EQ(r.sites.size(), e.sites.size());
    for (std::size_t f = 0; f < e.sites.size(); ++f) {
      EXPECT_EQ(r.sites[f].name, e.sites[f].name);
      EXPECT_EQ(r.sites[f].text, e.sites[f].text);
      EXPECT_EQ(r.sites[f].start, e.sites[f].position);
      // Sites are eight letters long, so the last one is at start + 7.
      EXPECT_EQ(r.sites[f].end, e.sites[f].position + 7);
      EXPECT_EQ(r.sites[f].score, e.sites[f].score);
    }
  }
}

TEST(QuvelScan, PlusStrandListsExactlyWhatQuvelReports) {
  ScratchDir dir;
  const std::string planted = dir.file("planted.fa");
  scantest::write_file(planted, scantest::fasta("planted", planted_record(5, 24, 40000)));
  std::vector<std::pair<std::string, std::string>> runs = {{planted, scantest::kStrictModel},
                                                           {planted, scantest::kLooseModel}};
  const std::string lambda = std::string(QUVEL_SOURCE_DIR) + "/examples/lambda.fasta";
  const std::string shipped = std::string(QUVEL_SOURCE_DIR) + "/data";
  if (scantest::fs::exists(lambda)) {
    runs.push_back({lambda, scantest::kLooseModel});
    if (scantest::fs::exists(shipped + "/ldfb.zel")) runs.push_back({lambda, shipped});
  }
  for (const auto& [fasta, model] : runs) {
    SCOPED_TRACE(fasta + " with " + model);
    expect_same_as_quvel(fasta, model);
  }
}

// Plants one construct in reverse complement between random flanks, and checks that its
// coordinates are given on the forward strand. The mirrored record is then searched on the plus
// strand and must give the same value.
TEST(QuvelScan, FindsAPromoterPlantedOnTheMinusStrandAtForwardCoordinates) {
  ScratchDir dir;
  std::mt19937 rng(23);
  const std::string construct = scantest::planted_promoter(rng);
  const std::string left = scantest::random_dna(rng, 1234);
  const std::string right = scantest::random_dna(rng, 777);
  const std::string path = dir.file("minus.fa");
  // The record has 1234 + 100 + 777 = 2111 letters, with the construct at 1235 to 1334.
  scantest::write_file(path,
                       scantest::fasta("m1", left + reverse_complement(construct) + right, 70));

  // No strand is given, so the minus strand must be searched by default.
  const scantest::RunResult s = run_scan({"--format=tsv", "--model", scantest::kStrictModel, path});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(s.out);
  ASSERT_EQ(rows.size(), 1u) << s.out;
  const scantest::TsvRow& r = rows[0];
  // Letter q of the construct lies at forward 1234 + 100 - q + 1.
  auto fwd = [](long q) { return 1234 + 100 - q + 1; };
  EXPECT_EQ(r.record, "m1");
  EXPECT_EQ(r.strand, '-');
  EXPECT_EQ(r.position, fwd(scantest::kPlantedPos));
  // On the minus strand the far end of the construct has the lower forward coordinate, so start
  // comes from position + 19 and end from position - 60; start stays below end.
  EXPECT_EQ(r.start, fwd(scantest::kPlantedPos + 19));
  EXPECT_EQ(r.end, fwd(scantest::kPlantedPos - 60));
  // The -10 box is letters 54 to 62 of the construct, which gives forward 1273 to 1281.
  EXPECT_EQ(r.b10_start, fwd(62));
  EXPECT_EQ(r.b10_end, fwd(54));
  // The letters are given as read along the promoter's own strand, not as they stand in the file.
  EXPECT_EQ(r.b10_seq, "GTATAATGT");
  EXPECT_EQ(r.b10_score, 900);
  EXPECT_EQ(r.b35_start, fwd(39));
  EXPECT_EQ(r.b35_end, fwd(34));
  EXPECT_EQ(r.b35_seq, "TTGACA");
  EXPECT_EQ(r.b35_score, 600);
  int planted_sites = 0;
  for (const scantest::TsvSite& site : r.sites) {
    // Letters 75 to 82 of the construct lie at forward 1253 to 1260. Two entries must match this
    // same place and text, so equal hits may not be merged into one.
    if (site.text == "TGTGATCT" && site.start == fwd(82) && site.end == fwd(75)) ++planted_sites;
  }
  EXPECT_EQ(planted_sites, 2);

  // The same prediction on the plus strand of the reverse complement.
  const std::string flipped = dir.file("flipped.fa");
  // Reversing the whole record swaps the flanks: the construct now follows the 777 letters of the
  // right one.
  scantest::write_file(flipped, scantest::fasta("m1", reverse_complement(right) + construct +
                                                          reverse_complement(left)));
  const scantest::RunResult p =
      run_scan({"-f", "tsv", "-s", "plus", "-m", scantest::kStrictModel, flipped});
  const std::vector<scantest::TsvRow> plus = scantest::parse_tsv(p.out);
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].position, 777 + scantest::kPlantedPos);
  // Exact equality is meant: the strand must not change the value even in its last digit.
  EXPECT_EQ(plus[0].value, r.value);
  EXPECT_EQ(plus[0].sites.size(), r.sites.size());
}

// Several records with names that need escaping, both strands.
std::string multi_fasta() {
  std::string text;
  // GFF3 gives a meaning to the semicolon, equals sign, comma, ampersand and percent sign, so
  // these must be escaped in names.
  const char* names[] = {"chr1", "plasmid;x=1,y&z", "50%_gc", "gi|123|ref|X.1|"};
  unsigned seed = 40;
  for (const char* name : names) {
    // Seeds 40 to 43 give lengths 6000, 7500, 9000 and 10500. The region line expected for chr1 in
    // the circular output relies on the 6000.
    text += scantest::fasta(name, planted_record(seed, 6, 6000 + 1500 * (seed % 4)));
    ++seed;
  }
  return text;
}

TEST(QuvelScan, WritesGff3AndBedThatRealParsersAccept) {
  if (!scantest::have_program("gt") || !scantest::have_program("bedtools")) {
    GTEST_SKIP() << "needs gt (genometools) and bedtools";
  }
  ScratchDir dir;
  const std::string input = dir.file("multi.fa");
  scantest::write_file(input, multi_fasta());

  const std::string gff = dir.file("out.gff3");
  scantest::RunResult s = run_scan({"--model", scantest::kLooseModel, "-o", gff, input});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string gff_text = scantest::read_file(gff);
  ASSERT_NE(gff_text.find("\tpromoter\t"), std::string::npos);
  ASSERT_NE(gff_text.find("\t-\t.\tID="), std::string::npos);
  ASSERT_NE(gff_text.find("\tTF_binding_site\t"), std::string::npos);
  ASSERT_NE(gff_text.find("##sequence-region plasmid%3Bx%3D1%2Cy%26z 1 "), std::string::npos);
  // The whole output, boxes and sites included, as linear and as circular
  // records, passes the Sequence Ontology type check; the header tells the
  // run, and a promoter's Name is not its ID.
  const std::string circular_gff = dir.file("circular.gff3");
  s = run_scan({"--model", scantest::kLooseModel, "--circular", "-o", circular_gff, input});
  ASSERT_EQ(s.status, 0) << s.err;
  for (const std::string& path : {gff, circular_gff}) {
    SCOPED_TRACE(path);
    const scantest::RunResult v =
        scantest::run_shell("gt gff3validator -typecheck so " + scantest::quoted(path));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
  const std::vector<std::string> gff_lines = scantest::lines_of(gff_text);
  ASSERT_GE(gff_lines.size(), 7u);
  const std::string version = version_text().substr(11, version_text().size() - 12);
  EXPECT_EQ(gff_lines[1], "##feature-ontology http://purl.obolibrary.org/obo/so.obo");
  EXPECT_EQ(gff_lines[2], "#!processor quvel-scan " + version);
  EXPECT_EQ(gff_lines[3], "#!command-line quvel-scan --model " + scantest::kLooseModel + " -o " +
                              gff + " " + input);
  EXPECT_EQ(gff_lines[4], "#!model " + scantest::kLooseModel);
  EXPECT_EQ(gff_lines[5], "#!threshold 0.2");
  EXPECT_EQ(gff_lines[6], "#!min-distance 300");
  // Ready to merge into an annotation: a region for every record (after its
  // sequence-region), and for every promoter its inference and its
  // transcription start, a feature of its own at its position.
  std::map<std::string, std::string> tss_of;  // promoter ID -> TSS line's columns 4..7
  std::vector<std::string> promoters;
  for (std::size_t i = 0; i < gff_lines.size(); ++i) {
    const std::vector<std::string> f = scantest::split(gff_lines[i], '\t');
    if (gff_lines[i].rfind("##sequence-region ", 0) == 0) {
      ASSERT_LT(i + 1, gff_lines.size());
      const std::vector<std::string> region = scantest::split(gff_lines[i + 1], '\t');
      ASSERT_EQ(region.size(), 9u) << gff_lines[i + 1];
      EXPECT_EQ(region[2], "region");
      EXPECT_EQ("##sequence-region " + region[0] + " " + region[3] + " " + region[4], gff_lines[i]);
      EXPECT_EQ(region[8], "ID=" + region[0]);
    }
    if (f.size() != 9) continue;
    if (f[2] == "TSS") {
      const auto at = f[8].find(";promoter=");
      ASSERT_NE(at, std::string::npos) << gff_lines[i];
      tss_of[f[8].substr(at + 10)] = f[3] + "\t" + f[4] + "\t" + f[6];
    }
    if (f[2] == "promoter") {
      EXPECT_NE(f[8].find(";inference=ab initio prediction:quvel-scan:" + version),
                std::string::npos);
      promoters.push_back(gff_lines[i]);
    }
  }
  ASSERT_FALSE(promoters.empty());
  for (const std::string& line : promoters) {
    const std::vector<std::string> f = scantest::split(line, '\t');
    const std::string id = f[8].substr(3, f[8].find(';') - 3);
    const std::string position = f[8].substr(f[8].find(";position=") + 10);
    const std::string at = position.substr(0, position.find(';'));
    EXPECT_EQ(tss_of[id], at + "\t" + at + "\t" + f[6]) << line;
    EXPECT_LE(std::stoll(f[3]), std::stoll(at));
    EXPECT_GE(std::stoll(f[4]), std::stoll(at));
  }
  EXPECT_NE(gff_text.find(";Name=promoter at "), std::string::npos);
  EXPECT_EQ(gff_text.find(";Parent=chr1:p1;Name="), std::string::npos);
  EXPECT_NE(scantest::read_file(circular_gff)
                .find("\tregion\t1\t6000\t.\t.\t.\tID=chr1;Is_circular=true\n"),
            std::string::npos);
  scantest::RunResult v;

  s = run_scan({"--model", scantest::kLooseModel, "--format", "tsv", input});
  const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(s.out);
  ASSERT_GT(rows.size(), 8u);

  for (const char* format : {"bed", "bed12"}) {
    SCOPED_TRACE(format);
    const std::string bed = dir.file(std::string("out.") + format);
    s = run_scan({"--model", scantest::kLooseModel, "--format", format, "-o", bed, input});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(scantest::lines_of(scantest::read_file(bed)).size(), rows.size());
    v = scantest::run_shell("bedtools sort -i " + scantest::quoted(bed) +
                            " | bedtools merge -s -c 5 -o max -i -");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_FALSE(v.out.empty());
  }
  // bedtools splits each BED12 line into its blocks: the two boxes.
  v = scantest::run_shell("bedtools bed12tobed6 -i " + scantest::quoted(dir.file("out.bed12")));
  ASSERT_EQ(v.status, 0) << v.err;
  std::map<std::string, std::vector<std::pair<long, long>>> blocks;
  for (const std::string& line : scantest::lines_of(v.out)) {
    const std::vector<std::string> f = scantest::split(line, '\t');
    blocks[f.at(0)].push_back({std::stol(f.at(1)) + 1, std::stol(f.at(2))});
  }
  std::map<std::string, std::vector<std::pair<long, long>>> boxes;
  for (const scantest::TsvRow& r : rows) {
    boxes[r.record].push_back({r.b10_start, r.b10_end});
    boxes[r.record].push_back({r.b35_start, r.b35_end});
  }
  for (auto* m : {&blocks, &boxes}) {
    for (auto& [name, spans] : *m) std::sort(spans.begin(), spans.end());
  }
  EXPECT_EQ(blocks, boxes);
}

TEST(QuvelScan, OutputIsTheSameWhateverTheThreadsAndTheCompression) {
  ScratchDir dir;
  const std::string text = multi_fasta();
  const std::string plain = dir.file("multi.fa");
  scantest::write_file(plain, text);
  const std::string packed = dir.file("multi.fa.gz");
  const std::size_t cut = text.size() / 3;
  scantest::write_gzip(packed, {text.substr(0, cut), text.substr(cut)});

  const scantest::RunResult base = run_scan({"-m", scantest::kLooseModel, plain});
  ASSERT_EQ(base.status, 0) << base.err;
  ASSERT_GT(base.out.size(), 1000u);
  for (const char* threads : {"2", "3", "8"}) {
    SCOPED_TRACE(threads);
    const scantest::RunResult r = run_scan({"-m", scantest::kLooseModel, "-j", threads, packed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(scantest::without_run_lines(r.out), scantest::without_run_lines(base.out));
  }
  // BGZF, whose blocks are inflated side by side with more than one thread.
  const std::string blocked = dir.file("multi.bgzf.gz");
  std::string blocks;
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    blocks += scantest::bgzf_member(text.substr(at, 1000));
  }
  scantest::write_file(blocked, blocks + scantest::bgzf_member(""));
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("BGZF, ") + threads);
    const scantest::RunResult r = run_scan({"-m", scantest::kLooseModel, "-j", threads, blocked});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(scantest::without_run_lines(r.out), scantest::without_run_lines(base.out));
  }
  const scantest::RunResult piped = scantest::run_shell(
      "cat " + scantest::quoted(packed) + " | " + scantest::quoted(QUVEL_SCAN_BINARY) +
      " -j 4 -m " + scantest::quoted(scantest::kLooseModel) + " -");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(scantest::without_run_lines(piped.out), scantest::without_run_lines(base.out));

  // A file cut short fails alike at one thread and at many, where the gzip
  // is inflated on a thread of its own, and writes no output file.
  const std::string whole = scantest::read_file(packed);
  const std::string cut_short = dir.file("cut.fa.gz");
  scantest::write_file(cut_short, whole.substr(0, whole.size() - 100));
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.file(std::string("cut") + threads + ".gff3");
    const scantest::RunResult r =
        run_scan({"-m", scantest::kLooseModel, "-j", threads, "-o", out, cut_short});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("truncated gzip data at byte " + std::to_string(whole.size() - 100)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  // Two files give the records of both, in order; ZEL_DATA names the model.
  const std::string second = dir.file("second.fa");
  scantest::write_file(second, scantest::fasta("extra", planted_record(99, 4, 3000)));
  const scantest::RunResult two =
      run_scan({"-f", "tsv", plain, second}, "ZEL_DATA=" + scantest::quoted(scantest::kLooseModel));
  ASSERT_EQ(two.status, 0) << two.err;
  const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(two.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().record, "extra");
}

// Records long enough to be searched in parts: two of one GC class (the
// second reads the null the first measured), a short one between them, one
// of another class, and a shorter one after them. Every output is that of
// one thread, on either strand or both, linear or circular.
TEST(QuvelScan, LongRecordsGiveTheSameOutputWhateverTheThreads) {
  ScratchDir dir;
  std::string rich = planted_record(72, 20, 1'050'000);
  // Turning A and T at each fifth position into G raises the GC share: where A and T are half the
  // letters, about a tenth of all letters change, from 50% to 60% GC. Lower-case letters stay as
  // they are.
  for (std::size_t i = 0; i < rich.size(); i += 5) {
    if (rich[i] == 'A' || rich[i] == 'T') rich[i] = 'G';
  }
  const std::string input = dir.file("long.fa");
  scantest::write_file(input, scantest::fasta("first", planted_record(70, 30, 1'100'001)) +
                                  scantest::fasta("short", planted_record(71, 3, 4000)) +
                                  scantest::fasta("second", planted_record(73, 30, 1'060'000)) +
                                  scantest::fasta("rich", rich) +
                                  scantest::fasta("contig", planted_record(74, 8, 400'000)));
  // The empty mode is the default: both strands of linear records.
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-s", "plus"}, {"-s", "minus"}, {"--circular"}, {"--circular", "-s", "minus"}};
  for (const std::vector<std::string>& mode : modes) {
    std::vector<std::string> args = {"-m", scantest::kLooseModel, "-f", "tsv"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back(input);
    std::string shown = "mode:";
    for (const std::string& m : mode) shown += " " + m;
    SCOPED_TRACE(shown);
    std::vector<std::string> one = args;
    // The thread count goes in front, so the rest of the command line is the same in all runs of a
    // mode.
    one.insert(one.begin(), {"-j", "1"});
    const scantest::RunResult base = run_scan(one);
    ASSERT_EQ(base.status, 0) << base.err;
    const std::vector<scantest::TsvRow> rows = scantest::parse_tsv(base.out);
    ASSERT_GT(rows.size(), 100u);
    // The shorter record after the long ones must still come last, even if its search ends before
    // theirs.
    EXPECT_EQ(rows.back().record, "contig");
    for (const char* threads : {"2", "3", "8"}) {
      SCOPED_TRACE(threads);
      std::vector<std::string> many = args;
      many.insert(many.begin(), {"-j", threads});
      const scantest::RunResult r = run_scan(many);
      ASSERT_EQ(r.status, 0) << r.err;
      // The whole TSV output is compared, byte for byte.
      EXPECT_EQ(r.out, base.out);
    }
  }
}

TEST(QuvelScan, ReportsErrorsLikeACommandLineTool) {
  ScratchDir dir;
  const std::string good = dir.file("good.fa");
  scantest::write_file(good, scantest::fasta("g", planted_record(1, 2, 2000)));
  const std::string bad = dir.file("bad.fa");
  scantest::write_file(bad, "ACGT\n>r\nACGT\n");
  const std::string dup = dir.file("dup.fa");
  scantest::write_file(dup, ">r\nACGT\n>s\nAC\n>r\nGG\n");
  // A name met again among thousands, after the names' table has grown.
  const std::string many_dup = dir.file("many_dup.fa");
  std::string many;
  for (int k = 0; k < 5'000; ++k) many += ">n" + std::to_string(k) + "\nAAAA\n";
  scantest::write_file(many_dup, many + ">n4321\nAAAA\n>n5000\nAAAA\n");
  const std::string broken_model = dir.file("model");
  scantest::fs::create_directory(broken_model);
  for (const char* f : {"ldfb.zel", "five.mat", "bs.list"}) {
    scantest::fs::copy_file(scantest::kStrictModel + "/" + f, broken_model + "/" + f);
  }
  scantest::write_file(broken_model + "/five.mat", "  9\n");
  // Finite weights whose window values would overflow single precision.
  const std::string huge_model = dir.file("huge");
  scantest::fs::create_directory(huge_model);
  for (const char* f : {"five.mat", "bs.list"}) {
    scantest::fs::copy_file(scantest::kStrictModel + "/" + f, huge_model + "/" + f);
  }
  scantest::write_file(huge_model + "/ldfb.zel", "  1\n 1.0E+38  0.0000\n  0\n  0\n  0\n");
  const std::string m = scantest::kStrictModel;
  const std::string existing = dir.file("existing.out");
  scantest::write_file(existing, "keep me\n");

  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string env = "env -u ZEL_DATA";
  } cases[] = {
      {{"--bogus", good}, 2, "quvel-scan: unrecognized option '--bogus'\nTry 'quvel-scan --help'"},
      {{}, 2, "quvel-scan: no input file\n"},
      {{"-m", m, "--format", "xml", good}, 2, "quvel-scan: invalid format 'xml'"},
      {{"-m", m, dir.file("x.fa")},
       1,
       "quvel-scan: cannot open '" + dir.file("x.fa") + "': No such file or directory\n"},
      {{"-m", m, bad},
       1,
       "quvel-scan: " + bad + ":1: sequence data before the first header line\n"},
      {{"-m", m, good, dup}, 1, "quvel-scan: " + dup + ":5: duplicate record name 'r'\n"},
      {{"-m", m, many_dup},
       1,
       "quvel-scan: " + many_dup + ":10001: duplicate record name 'n4321'\n"},
      {{"-m", dir.file("none"), good},
       1,
       "quvel-scan: cannot open model file '" + dir.file("none") + "/ldfb.zel': No such file"},
      {{"-m", broken_model, good},
       1,
       "quvel-scan: bad model in '" + broken_model + "': " + broken_model +
           "/five.mat: fmt: end of file\n"},
      {{"-m", huge_model, good},
       1,
       "quvel-scan: bad model in '" + huge_model + "': " + huge_model +
           "/ldfb.zel: model: coefficients so large that a window's value can overflow\n"},
      {{"-m", m, "-o", dir.file("no/such/dir/out"), good},
       1,
       "quvel-scan: cannot create '" + dir.file("no/such/dir/out") +
           "': No such file or directory (making a file in '" + dir.file("no/such/dir") + "')\n"},
      {{"-m", m, "-o", "/proc/self/status", good},
       1,
       "quvel-scan: cannot write '/proc/self/status': a file of the kernel's /proc file system"},
      // Where the model was looked for, and how to name another.
      {{good},
       1,
       "/ldfb.zel': No such file or directory (the model installed with the program, "
       "../share/quvel from its folder; name a model's folder with -m DIR or ZEL_DATA)\n"},
      {{good},
       1,
       "quvel-scan: cannot open model file '" + dir.file("none") +
           "/ldfb.zel': No such file or directory (the folder ZEL_DATA names; -m DIR names "
           "another)\n",
       "ZEL_DATA=" + scantest::quoted(dir.file("none"))},
      {{"-m", m, "-o", existing, good, bad}, 1, "sequence data before the first header line"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const scantest::RunResult r = run_scan(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // A failed run leaves an existing output file as it was and no stray file.
  EXPECT_EQ(scantest::read_file(existing), "keep me\n");
  std::size_t files = 0;
  for (const auto& entry : scantest::fs::directory_iterator(dir.file(""))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 7u);  // good, bad, dup, many_dup, model, huge, existing

  // A bad first record leaves standard output empty, whatever the format.
  for (const char* format : {"gff3", "tsv", "bed", "bed12", "tss"}) {
    SCOPED_TRACE(format);
    const scantest::RunResult r = run_scan({"-m", m, "-f", format, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }

  const scantest::RunResult help = run_scan({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quvel-scan [OPTION]... FILE..."), std::string::npos);
  const scantest::RunResult version = run_scan({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quvel-scan ", 0), 0u);

  // A successful run replaces the file.
  const scantest::RunResult ok = run_scan({"-m", m, "-o", existing, "-f", "bed", good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(scantest::read_file(existing).find("keep me"), std::string::npos);
}

}  // namespace
}  // namespace quvel::scan
