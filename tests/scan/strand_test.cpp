#include <gtest/gtest.h>

#include "helpers.h"
#include "records/records.h"
#include "scan/significance.h"
#include "sequence/sequence.h"

namespace quvel::scan {
namespace {

TEST(Complement, MinusStrandCodesAreTheCodesOfTheComplementText) {
  // The minus strand of ACGTURYN reads NRYAACGT and is coded as quvel codes
  // that text (R as G, anything unknown as T).
  Sequence minus;
  append_letters(minus, reverse_complement("ACGTURYN"));
  const std::vector<int> expected = {4, 3, 4, 1, 1, 2, 3, 4};  // NRYAACGT
  ASSERT_EQ(minus.lseq, 8);
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(minus.code(p), expected[p - 1]) << p;
}

TEST(ForwardSpan, MapsReverseComplementSpans) {
  // Record of 10 letters: reverse-complement position p is forward 11 - p.
  EXPECT_EQ(forward_span(10, 1, 1).start, 10);
  EXPECT_EQ(forward_span(10, 1, 1).end, 10);
  EXPECT_EQ(forward_span(10, 10, 1).start, 1);
  EXPECT_EQ(forward_span(10, 2, 3).start, 7);  // rc 2..4 is forward 9..7
  EXPECT_EQ(forward_span(10, 2, 3).end, 9);
}

// The promoter planted on each strand of one record is found at the
// coordinates worked out from where it was placed, with its boxes and site.
TEST(ScanStrand, FindsPlantedPromotersOnBothStrands) {
  const Model model = read_model(scantest::kStrictModel);
  check_model(model, "strict");

  std::mt19937 rng(11);
  const std::string construct = scantest::planted_promoter(rng);
  const std::string left = scantest::random_dna(rng, 600);
  const std::string middle = scantest::random_dna(rng, 700);
  const std::string right = scantest::random_dna(rng, 500);
  const std::string letters = left + construct + middle + reverse_complement(construct) + right;
  const int64_t L = static_cast<int64_t>(letters.size());
  const int c = scantest::kPlantedPos;

  const std::vector<Prediction> plus = scan_strand(model, letters, Strand::plus, {});
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].position, 600 + c);
  EXPECT_EQ(plus[0].start, 600 + c - 60);
  EXPECT_EQ(plus[0].end, 600 + c + 19);
  EXPECT_EQ(plus[0].box10.start, 654);
  EXPECT_EQ(plus[0].box10.end, 662);
  EXPECT_EQ(plus[0].box10.letters, "GTATAATGT");
  EXPECT_EQ(plus[0].box10.score, 900);
  EXPECT_EQ(plus[0].box35.start, 634);
  EXPECT_EQ(plus[0].box35.letters, "TTGACA");
  EXPECT_EQ(plus[0].box35.score, 600);

  // The reverse-complemented construct takes forward positions a+1..a+100;
  // its letter q lies at forward a + 100 - q + 1.
  const int64_t a = 600 + 100 + 700;
  auto fwd = [&](int64_t q) { return a + 100 - q + 1; };
  const std::vector<Prediction> minus = scan_strand(model, letters, Strand::minus, {});
  ASSERT_EQ(minus.size(), 1u);
  const Prediction& m = minus[0];
  EXPECT_EQ(m.strand, Strand::minus);
  EXPECT_EQ(m.position, fwd(c));
  EXPECT_EQ(m.start, fwd(c + 19));
  EXPECT_EQ(m.end, fwd(c - 60));
  EXPECT_EQ(m.box10.start, fwd(62));
  EXPECT_EQ(m.box10.end, fwd(54));
  EXPECT_EQ(m.box10.letters, "GTATAATGT");
  EXPECT_EQ(m.box35.start, fwd(39));
  EXPECT_EQ(m.box35.end, fwd(34));
  EXPECT_EQ(m.box35.letters, "TTGACA");
  EXPECT_FLOAT_EQ(m.value, plus[0].value);

  // Every near site is a real match of its text on the minus strand; the
  // planted one is there under both entries that share its text.
  int planted = 0;
  for (const NearSite& s : m.sites) {
    ASSERT_EQ(s.end - s.start, 7);
    const std::string on_minus = reverse_complement(letters.substr(s.start - 1, 8));
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(nucleotide_code(static_cast<unsigned char>(on_minus[k])),
                site_code(static_cast<unsigned char>(s.text[k])))
          << s.text << " at " << s.start;
    }
    if (s.start == fwd(82) && s.text == "TGTGATCT") ++planted;
  }
  EXPECT_EQ(planted, 2);
  EXPECT_EQ(L, 2000);
}

}  // namespace
}  // namespace quvel::scan

namespace quvel::scan {
namespace {

// The strands formed in parts, in place, are the sequences append_letters
// makes of the letters and of their reverse complement: every table byte,
// pad included. Lengths around the parts' bounds, odd and even (the middle
// position of a flip), IUPAC and lower-case letters, and blanks (no
// positions, taken the plain way).
TEST(StrandSequences, FormedInPartsAreTheAppendedOnes) {
  std::mt19937 rng(11);
  struct Case {
    const char* what;
    std::string letters;
  };
  std::vector<Case> cases = {{"empty", ""}, {"one", "g"}, {"odd", "ACGTURYNk"}, {"even", "acgtMB"}};
  for (const std::size_t length :
       {std::size_t{1} << 19, (std::size_t{3} << 19) + 1, std::size_t{2'000'001}}) {
    std::string letters = scantest::random_dna(rng, length);
    for (std::size_t i = 0; i < letters.size(); i += 613) letters[i] = "acgtNRYkmUu"[rng() % 11];
    cases.push_back({"long", letters});
  }
  // GC 50.5%, rounded up to 51, in blocks and tails of every part.
  cases.push_back({"gc edge", std::string(1'010'000, 'C') + std::string(990'000, 'u') + "NNN"});
  std::string blanks = scantest::random_dna(rng, 600'000);
  for (std::size_t i = 5; i < blanks.size(); i += 100'003) blanks[i] = ' ';
  cases.push_back({"blanks", blanks});

  auto expect_same = [](const Sequence& got, const Sequence& want) {
    EXPECT_EQ(got.lseq, want.lseq);
    EXPECT_TRUE(got.se == want.se);
  };
  Sequence earlier;
  append_letters(earlier, scantest::random_dna(rng, 2'100'000));
  for (const Case& c : cases) {
    Sequence plus;
    append_letters(plus, c.letters);
    Sequence minus;
    append_letters(minus, reverse_complement(c.letters));
    // Back again (U, once complemented, comes back as T).
    Sequence back;
    append_letters(back, reverse_complement(reverse_complement(c.letters)));
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.letters.size()) + ", " +
                   std::to_string(threads) + " threads");
      Workers workers(threads);
      Sequence formed = plus_strand(c.letters, workers);
      expect_same(formed, plus);
      // In the tables of another sequence, whatever they held.
      expect_same(plus_strand(c.letters, workers, Sequence(earlier)), plus);
      flip_strand(formed, workers);
      expect_same(formed, minus);
      flip_strand(formed, workers);
      expect_same(formed, back);
      // Both strands and the GC class in one pass, in tables of other
      // sequences or fresh ones, either strand alone too.
      const RecordStrands both =
          form_strands(c.letters, {Strand::plus, Strand::minus}, workers, {Sequence(earlier)});
      ASSERT_EQ(both.sequences.size(), 2u);
      expect_same(both.sequences[0], plus);
      expect_same(both.sequences[1], minus);
      EXPECT_EQ(both.gc, gc_class(c.letters));
      const RecordStrands alone =
          form_strands(c.letters, {Strand::minus}, workers, {Sequence(earlier), Sequence(earlier)});
      ASSERT_EQ(alone.sequences.size(), 1u);
      expect_same(alone.sequences[0], minus);
      EXPECT_EQ(alone.gc, both.gc);
    }
  }
}

// The strands formed from a record's text as the reader took it in parts
// are those formed from its letters: every table byte and the GC class, for
// either strand or both, of records that end inside a part and at the
// file's end.
TEST(StrandSequences, FormedFromTheTextInPartsAreThoseOfTheLetters) {
  std::mt19937 rng(31);
  const std::vector<scantest::FastaLayout> layouts = {
      {"lines of 60", {1'900'001, 20}},
      {"lower case and IUPAC, blanks, CR LF",
       {1'300'000},
       61,
       true,
       true,
       false,
       "ACGTacgtRYKMSWBDHVNnUu"},
      {"one line, GC-rich", {1'000'003}, 0, false, false, true, "CCGGA"},
  };
  scantest::ScratchDir dir;
  for (const scantest::FastaLayout& layout : layouts) {
    const std::string path = dir.file("in.fa");
    scantest::write_file(path, scantest::random_fasta(rng, layout));
    std::string letters;
    {
      FastaReader reader(path);
      FastaRecord record;
      ASSERT_TRUE(reader.next(record));
      letters = record.letters;
    }
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(std::string(layout.label) + ", " + std::to_string(threads) + " threads");
      Workers workers(threads);
      FastaReader reader(path);
      FastaRecord record;
      RecordText text;
      ASSERT_TRUE(reader.next_in_parts(record, text, workers, std::size_t{1} << 30));
      ASSERT_GT(text.pieces.size(), 1u);
      for (const std::vector<Strand>& strands :
           {std::vector<Strand>{Strand::plus, Strand::minus}, {Strand::minus}, {Strand::plus}}) {
        const RecordStrands want = form_strands(letters, strands, workers);
        const RecordStrands got = form_strands(text, strands, workers);
        ASSERT_EQ(got.sequences.size(), want.sequences.size());
        for (std::size_t s = 0; s < want.sequences.size(); ++s) {
          EXPECT_EQ(got.sequences[s].lseq, want.sequences[s].lseq);
          EXPECT_TRUE(got.sequences[s].se == want.sequences[s].se);
        }
        EXPECT_EQ(got.gc, want.gc);
      }
    }
  }
}

}  // namespace
}  // namespace quvel::scan
