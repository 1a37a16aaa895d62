#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/scan.h"

namespace quvel::scan {
namespace {

TEST(ShownCommandLine, QuotesWhatTheShellWouldSplitAndKeepsOneLine) {
  EXPECT_EQ(shown_command_line({"quvel-scan", "-m", "data", "-o", "out.gff3", "x.fa.gz"}),
            "quvel-scan -m data -o out.gff3 x.fa.gz");
  // The newline becomes %0A rather than being quoted, because the result goes into a single
  // `#!command-line` header line. The empty argument must show as '' or it would vanish from the
  // line.
  EXPECT_EQ(shown_command_line({"quvel-scan", "my file.fa", "it's", "", "a\nb", "$HOME", "*"}),
            "quvel-scan 'my file.fa' 'it'\\''s' '' 'a%0Ab' '$HOME' '*'");
}

// The seqid column is the stricter one: space, '>', parentheses, '#' and '/' are escaped there but
// stay as they are in an attribute value. Both escape '%' itself, so an escaped text can be
// decoded without ambiguity, and both escape control characters and bytes above 0x7F.
TEST(Gff3Escape, EscapesWhatEachColumnReserves) {
  const struct {
    const char* in;
    const char* seqid;
    const char* value;
  } rows[] = {
      {"chr1", "chr1", "chr1"},
      {"NC_000913.3", "NC_000913.3", "NC_000913.3"},
      {"a;b=c,d&e", "a%3Bb%3Dc%2Cd%26e", "a%3Bb%3Dc%2Cd%26e"},
      {"50%", "50%25", "50%25"},
      {"x y", "x%20y", "x y"},
      {">gi|12|", "%3Egi|12|", ">gi|12|"},
      {"a\tb\x01\x7f\xc3", "a%09b%01%7F%C3", "a%09b%01%7F%C3"},
      {"(p)#/", "%28p%29%23%2F", "(p)#/"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gff3_escape_seqid(row.in), row.seqid) << row.in;
    EXPECT_EQ(gff3_escape_value(row.in), row.value) << row.in;
  }
}

TEST(FormatValue, ReadsBackAsTheSameFloat) {
  // The comparison is exact, not within a tolerance: values such as 1/3 need enough digits for
  // strtof to land on the same float.
  for (float v : {0.2f, 0.3f, -1.25f, 1.0f / 3.0f, 1234.5f, 0.0f, 1e-7f}) {
    EXPECT_EQ(std::strtof(format_value(v).c_str(), nullptr), v) << format_value(v);
  }
  EXPECT_EQ(format_value(0.25f), "0.25");
}

TEST(FormatRate, WritesWhatPrintfWritesWithThreeDigits) {
  const auto printf_g3 = [](double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g", v);
    return std::string(text);
  };
  // Rounding at the third digit, the switch to exponents, and the extremes.
  std::vector<double> values = {1e-4, 9.9995e-5, 999.5, 99.95, 9.995, 1e3, 1e-5, 0.001,
                                0.0,
                                -0.0,
                                1.0,
                                0.5,
                                0.00995,
                                0.0999,
                                0.09995,
                                999.5,
                                1e-5,
                                9.995e-5,
                                1234567.0,
                                0.125,
                                1.0 / 3,
                                2.675,
                                5e-324,
                                1.7976931348623157e308,
                                std::numeric_limits<double>::infinity()};
  // And random bit patterns over the whole range, and rates of 0..1.
  std::mt19937_64 rng(3);
  for (int k = 0; k < 20000; ++k) {
    values.push_back(std::bit_cast<double>(rng()));
    values.push_back(
        std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 40)));
    // Rates as the runs form them: counts over counts, and any size between.
    values.push_back(static_cast<double>(rng() % 1000001) / static_cast<double>(1 + rng() % 1000000));
    values.push_back(std::pow(10.0, static_cast<double>(rng() % 2000000) / 100000.0 - 12.0));
    // Halfway cases at the third digit: d.dd5 times powers of ten.
    values.push_back((100.5 + static_cast<double>(rng() % 900)) *
                     std::pow(10.0, static_cast<int>(rng() % 20) - 12));
  }
  for (const double v : values) {
    if (std::isnan(v)) continue;
    ASSERT_EQ(format_rate(v), printf_g3(v)) << std::hexfloat << v;
  }
}

// One record, a plus-strand and a minus-strand promoter, in every format.
RecordResult sample() {
  RecordResult r;
  r.name = "c;1";
  r.length = 500;
  Prediction minus;
  minus.strand = Strand::minus;
  minus.rank = 1;
  minus.position = 300;
  minus.value = 0.75f;
  minus.fp_per_10kb = 0.0123;
  minus.evalue = 0.123;
  minus.start = 281;
  minus.end = 360;
  minus.box10 = {309, 317, "GTATAATGT", 900};
  minus.box35 = {330, 335, "TTGACA", 600};
  minus.sites.push_back({289, 296, 2, "CRP   ", "TGTGATCT", 75});
  minus.sites.push_back({270, 277, 3, "a,b   ", "GC GC   ", -14});
  Prediction plus;
  plus.strand = Strand::plus;
  plus.rank = 1;
  plus.position = 150;
  plus.value = 0.5f;
  plus.fp_per_10kb = 2.5;
  plus.evalue = 25.0;
  plus.start = 90;
  plus.end = 169;
  plus.box10 = {134, 142, "gtataatgt", 800};
  plus.box35 = {114, 119, "TTGACA", -37};
  r.predictions = {minus, plus};
  sort_for_output(r.predictions);
  return r;
}

TEST(FormatRecord, WritesEachFormat) {
  const RecordResult r = sample();
  ASSERT_EQ(r.predictions[0].strand, Strand::plus);  // sorted by start

  RunInfo info;
  info.command_line = "quvel-scan -m 'my model' x.fa";
  info.model_dir = "my model";
  info.settings.threshold = 0.35f;
  info.chance =
      "# chance: predictions=2 expected=2.1 scanned_letters=1000 threshold=0.35 max_fp=none\n";
  // "quvel-scan VERSION\n" -> "inference=ab initio prediction:quvel-scan:VERSION"
  const std::string inference = "inference=ab initio prediction:quvel-scan:" +
                                version_text().substr(11, version_text().size() - 12);
  EXPECT_EQ(
      format_header(Format::gff3, info) + format_record(Format::gff3, r),
      "##gff-version 3\n"
      "##feature-ontology http://purl.obolibrary.org/obo/so.obo\n"
      "#!processor " +
          version_text() +
          "#!command-line quvel-scan -m 'my model' x.fa\n"
          "#!model my model\n"
          "#!threshold 0.35\n"
          "#!min-distance 300\n"
          "# chance: predictions=2 expected=2.1 scanned_letters=1000 threshold=0.35 max_fp=none\n"
          "##sequence-region c%3B1 1 500\n"
          "c%3B1\tquvel-scan\tregion\t1\t500\t.\t.\t.\tID=c%3B1\n"
          "c%3B1\tquvel-scan\tpromoter\t90\t169\t0.5\t+\t.\t"
          "ID=c%3B1:p1;Name=promoter at 150;position=150;rank=1;fp_per_10kb=2.5;evalue=25;" +
          inference +
          "\n"
          "c%3B1\tquvel-scan\tminus_10_signal\t134\t142\t800\t+\t.\t"
          "ID=c%3B1:p1:m10;Parent=c%3B1:p1;sequence=gtataatgt\n"
          "c%3B1\tquvel-scan\tminus_35_signal\t114\t119\t-37\t+\t.\t"
          "ID=c%3B1:p1:m35;Parent=c%3B1:p1;sequence=TTGACA\n"
          "c%3B1\tquvel-scan\tTSS\t150\t150\t.\t+\t.\tID=c%3B1:p1:tss;promoter=c%3B1:p1\n"
          "c%3B1\tquvel-scan\tpromoter\t281\t360\t0.75\t-\t.\t"
          "ID=c%3B1:p2;Name=promoter at 300;position=300;rank=1;fp_per_10kb=0.0123;evalue=0.123;" +
          inference +
          "\n"
          "c%3B1\tquvel-scan\tminus_10_signal\t309\t317\t900\t-\t.\t"
          "ID=c%3B1:p2:m10;Parent=c%3B1:p2;sequence=GTATAATGT\n"
          "c%3B1\tquvel-scan\tminus_35_signal\t330\t335\t600\t-\t.\t"
          "ID=c%3B1:p2:m35;Parent=c%3B1:p2;sequence=TTGACA\n"
          "c%3B1\tquvel-scan\tTSS\t300\t300\t.\t-\t.\tID=c%3B1:p2:tss;promoter=c%3B1:p2\n"
          "c%3B1\tquvel-scan\tTF_binding_site\t289\t296\t75\t-\t.\t"
          "ID=c%3B1:p2:s1;promoter=c%3B1:p2;Name=CRP;site=TGTGATCT;entry=2\n"
          "c%3B1\tquvel-scan\tTF_binding_site\t270\t277\t-14\t-\t.\t"
          "ID=c%3B1:p2:s2;promoter=c%3B1:p2;Name=a%2Cb;site=GC GC;entry=3\n");

  // A circular record declares itself so, for features across its origin.
  RecordResult circle = r;
  circle.circular = true;
  circle.predictions.resize(1);
  EXPECT_EQ(format_record(Format::gff3, circle)
                .rfind("##sequence-region c%3B1 1 500\n"
                       "c%3B1\tquvel-scan\tregion\t1\t500\t.\t.\t.\tID=c%3B1;Is_circular=true\n"
                       "c%3B1\tquvel-scan\tpromoter\t90\t169\t",
                       0),
            0u);

  // The transcription starts alone.
  EXPECT_EQ(format_header(Format::tss, info) + format_record(Format::tss, r),
            "c;1\t149\t150\tc;1:p1\t120\t+\n"
            "c;1\t299\t300\tc;1:p2\t582\t-\n");

  EXPECT_EQ(format_header(Format::bed, info) + format_record(Format::bed, r),
            "c;1\t89\t169\tc;1:p1\t120\t+\n"
            "c;1\t280\t360\tc;1:p2\t582\t-\n");

  // BED12 spans the boxes; blocks in forward order.
  EXPECT_EQ(format_record(Format::bed12, r),
            "c;1\t113\t142\tc;1:p1\t120\t+\t113\t142\t0\t2\t6,9,\t0,20,\n"
            "c;1\t308\t335\tc;1:p2\t582\t-\t308\t335\t0\t2\t9,6,\t0,21,\n");

  EXPECT_EQ(
      format_header(Format::tsv, info) + format_record(Format::tsv, r),
      "# chance: predictions=2 expected=2.1 scanned_letters=1000 threshold=0.35 max_fp=none\n"
      "record\tstrand\tposition\trank\tvalue\tfp_per_10kb\tevalue\tstart\tend\t"
      "box10_start\tbox10_end\tbox10_seq\tbox10_score\t"
      "box35_start\tbox35_end\tbox35_seq\tbox35_score\tsites\n"
      "c;1\t+\t150\t1\t0.5\t2.5\t25\t90\t169\t134\t142\tgtataatgt\t800\t114\t119\tTTGACA\t-37\t.\n"
      "c;1\t-\t300\t1\t0.75\t0.0123\t0."
      "123\t281\t360\t309\t317\tGTATAATGT\t900\t330\t335\tTTGACA\t600\t"
      "CRP:TGTGATCT:289-296:75,a%2Cb:GC GC:270-277:-14\n");
}

TEST(BedScore, TwoHundredForEachFactorOfTenBelowTenPer10kb) {
  const struct {
    double fp;
    int score;
  } rows[] = {{1e6, 0},      {10.0, 0},    {9.0, 9},     {1.0, 200}, {0.1, 400},
              {0.0123, 582}, {1e-4, 1000}, {1e-9, 1000}, {0.0, 1000}};
  for (const auto& row : rows) EXPECT_EQ(bed_score(row.fp), row.score) << row.fp;
}

TEST(SortForOutput, OrdersByStartThenStrandThenRank) {
  std::vector<Prediction> p(4);
  // Three of the four share start 50, so strand and then rank must break the ties; plus comes
  // before minus even when its rank is worse.
  p[0].start = 50, p[0].strand = Strand::minus, p[0].rank = 1;
  p[1].start = 50, p[1].strand = Strand::plus, p[1].rank = 2;
  p[2].start = 10, p[2].strand = Strand::minus, p[2].rank = 3;
  p[3].start = 50, p[3].strand = Strand::plus, p[3].rank = 1;
  sort_for_output(p);
  EXPECT_EQ(p[0].rank, 3);
  EXPECT_EQ(p[1].rank, 1);
  EXPECT_EQ(p[1].strand, Strand::plus);
  EXPECT_EQ(p[2].rank, 2);
  EXPECT_EQ(p[3].strand, Strand::minus);
}

// Formed in parts, a record of many predictions (a circular one for GFF3's
// region line) is the text formed in one go, in every format; promoter ids
// count across the parts.
TEST(FormatRecord, InPartsOnTheWorkersIsTheSame) {
  const RecordResult one = sample();
  RecordResult many = one;
  many.circular = true;
  many.predictions.clear();
  for (int k = 0; k < 1500; ++k) {
    Prediction p = one.predictions[static_cast<std::size_t>(k % 2)];
    p.rank = k / 2 + 1;
    p.start += 7 * k;
    p.end += 7 * k;
    p.position += 7 * k;
    p.fp_per_10kb *= 1.0 + k / 100.0;
    if (k % 3 == 0) p.sites.clear();
    many.predictions.push_back(p);
  }
  for (Format format : {Format::gff3, Format::bed, Format::bed12, Format::tsv, Format::tss}) {
    const std::string whole = format_record(format, many);
    EXPECT_GT(whole.size(), 1500u * 25);
    if (format != Format::tsv) {
      EXPECT_NE(whole.find(":p1500"), std::string::npos);
    }
    for (int threads : {1, 3, 8}) {
      Workers workers(threads);
      EXPECT_EQ(format_record(format, many, workers), whole)
          << static_cast<int>(format) << ", " << threads;
    }
  }
}
}  // namespace
}  // namespace quvel::scan
