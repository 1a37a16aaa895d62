// The evaluation's parts: promoters found at their own loci, the peer
// scanner against a plain placement search, the one-scan reading of every
// threshold against the search run at that threshold, the bootstrap, and
// the whole evaluation the same for any number of threads.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "train/assess.h"
#include "train/train.h"

namespace quvel {
namespace {

namespace fs = std::filesystem;

Sequence as_sequence(const std::string& letters) {
  Sequence s;
  append_letters(s, letters);
  return s;
}

// An 'A' turns into 'C' and any other letter into 'A', so each listed position is sure to differ.
// The positions must be distinct for the number of mismatches to equal the length of the list.
std::string with_mismatches(std::string s, std::initializer_list<size_t> at) {
  for (size_t i : at) s[i] = s[i] == 'A' ? 'C' : 'A';
  return s;
}

TEST(NativeLoci, FewestMismatchesOnEitherStrandAndAcrossTheOrigin) {
  Rng rng(11);
  std::vector<std::string> promoters;
  for (int p = 0; p < 6; ++p) promoters.push_back(random_letters(rng, 57));
  std::string genome = random_letters(rng, 20000);
  auto plant = [&](size_t at, const std::string& letters) {
    genome.replace(at, letters.size(), letters);
  };
  plant(1000, promoters[0]);                                            // exact, forward
  plant(3000, reverse_complement(with_mismatches(promoters[1], {5})));  // 1 mismatch, reverse
  plant(5000, with_mismatches(promoters[2], {0, 56}));                  // 2 mismatches at the ends
  plant(7000, with_mismatches(promoters[3], {10, 30, 50}));             // 3: not found
  plant(9000, with_mismatches(promoters[4], {20}));                     // a worse locus first ...
  plant(12000, promoters[4]);                                           // ... then two exact ones
  plant(15000, reverse_complement(promoters[4]));
  // Promoter 5 across the origin: its first 20 letters end the genome.
  genome.replace(0, 37, promoters[5].substr(20));
  genome.replace(genome.size() - 20, 20, promoters[5].substr(0, 20));
  const Sequence g = as_sequence(genome);

  const std::vector<NativeLocus> loci = locate_promoters(promoters, g, 2);
  struct Want {
    int32_t promoter;
    int64_t left;
    bool minus;
    int32_t mismatches, matches;
  };
  const Want want[] = {{0, 1001, false, 0, 1},
                       {1, 3001, true, 1, 1},
                       {2, 5001, false, 2, 1},
                       {4, 12001, false, 0, 2},
                       {5, static_cast<int64_t>(genome.size()) - 19, false, 0, 1}};
  ASSERT_EQ(loci.size(), std::size(want));
  for (size_t i = 0; i < loci.size(); ++i) {
    EXPECT_EQ(loci[i].promoter, want[i].promoter) << i;
    EXPECT_EQ(loci[i].left, want[i].left) << "promoter " << want[i].promoter;
    EXPECT_EQ(loci[i].minus, want[i].minus) << "promoter " << want[i].promoter;
    EXPECT_EQ(loci[i].mismatches, want[i].mismatches) << "promoter " << want[i].promoter;
    EXPECT_EQ(loci[i].matches, want[i].matches) << "promoter " << want[i].promoter;
  }
  EXPECT_EQ(locate_promoters(promoters, g, 0).size(), 3u);  // 0, 4 and 5

  // The context reads the locus's strand with the promoter at the flank.
  for (const NativeLocus& l : loci) {
    const std::string c = native_context(g, l, 57, 100, 300);
    ASSERT_EQ(c.size(), 300u);
    int32_t diff = 0;
    for (size_t j = 0; j < 57; ++j)
      diff += c[100 + j] != promoters[static_cast<size_t>(l.promoter)][j];
    EXPECT_EQ(diff, l.mismatches) << "promoter " << l.promoter;
  }
  const std::string minus = native_context(g, loci[1], 57, 100, 300);
  EXPECT_EQ(minus, reverse_complement(genome.substr(3000 - 300 + 57 + 100, 300)));
  const std::string wrapped = native_context(g, loci[4], 57, 100, 300);
  EXPECT_EQ(wrapped, genome.substr(genome.size() - 120) + genome.substr(0, 180));
}

// The peer's value of a window is its best placement: checked against a
// plain search over every -10 offset and spacer, on random letters.
TEST(Peer, WindowValuesAreTheBestPlacementAndTrainingFindsThePlantedBoxes) {
  Rng rng(5);
  std::vector<std::string> promoters;
  for (int p = 0; p < 30; ++p) {
    std::string s = random_letters(rng, 57);
    const int32_t o10 = -12 - static_cast<int32_t>(rng.below(3));  // TATAAT at -12..-14
    const int32_t spacer = 16 + static_cast<int32_t>(rng.below(3));
    s.replace(static_cast<size_t>(50 + o10), 6, "TATAAT");
    s.replace(static_cast<size_t>(50 + o10 - spacer - 6), 6, "TTGACA");
    promoters.push_back(s);
  }
  const Frequencies q = {0, 0.25, 0.25, 0.25, 0.25};
  const PeerModel peer = train_peer(promoters, 51, q, 1.0);
  for (size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(
        std::max_element(peer.box10[j].begin() + 1, peer.box10[j].end()) - peer.box10[j].begin(),
        nucleotide_code(static_cast<unsigned char>("TATAAT"[j])));
    EXPECT_EQ(
        std::max_element(peer.box35[j].begin() + 1, peer.box35[j].end()) - peer.box35[j].begin(),
        nucleotide_code(static_cast<unsigned char>("TTGACA"[j])));
  }
  for (const std::string& p : promoters) {
    const PeerPlacement at = place_peer(peer, p, 51);
    EXPECT_TRUE(at.offset10 >= -14 && at.offset10 <= -12) << p;
  }

  const std::string letters = random_letters(rng, 600);
  const Sequence s = as_sequence(letters);
  const std::vector<Candidate> windows = peer_windows(peer, s);
  ASSERT_EQ(windows.size(), 600u - 80u + 1u);
  for (const Candidate& c : windows) {
    double best = -std::numeric_limits<double>::infinity();
    for (int32_t o10 = PeerModel::kFrom10; o10 <= PeerModel::kTo10; ++o10)
      for (int32_t sp = PeerModel::kSpacerMin; sp <= PeerModel::kSpacerMax; ++sp) {
        double v = peer.offset_bits[static_cast<size_t>(o10 - PeerModel::kFrom10)];
        for (int32_t j = 0; j < 6; ++j) {
          v += peer.box10[static_cast<size_t>(j)][s.code(c.idp + o10 + j)];
          v += peer.box35[static_cast<size_t>(j)][s.code(c.idp + o10 - sp - 6 + j)];
        }
        best = std::max(best, v);
      }
    ASSERT_FLOAT_EQ(c.dfn, static_cast<float>(best)) << "window at " << c.idp;
  }
  EXPECT_EQ(windows.front().idp, 61);
}

// The evaluation scans once with every window a candidate and reads every
// threshold from that ranking: the predictions that reach t. That must be
// what the search gives when run at t.
TEST(OneScan, EveryThresholdReadFromTheWholeRanking) {
  const Model model = read_model((fs::path(QUVEL_SOURCE_DIR) / "data").string());
  Rng rng(17);
  const Sequence s = as_sequence(random_letters(rng, 60000));
  const Profiles prof = boxprof(model, s);
  const Occurrences occ = findocc(model, s);
  const std::vector<Candidate> whole =
      ranksup(scanwin(model, s, prof, occ, std::numeric_limits<float>::lowest(), one_thread()));
  for (float t : {-20.0f, -5.0f, -0.8f, 0.2f, 1.2f, 3.2f}) {
    const std::vector<Candidate> direct = ranksup(scanwin(model, s, prof, occ, t, one_thread()));
    std::vector<Candidate> read;
    for (const Candidate& c : whole)
      if (c.dfn >= t) read.push_back(c);
    ASSERT_EQ(read.size(), direct.size()) << "threshold " << t;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].idp, direct[i].idp) << "threshold " << t << " rank " << i;
      EXPECT_EQ(read[i].dfn, direct[i].dfn) << "threshold " << t << " rank " << i;
    }
  }
}

TEST(Figures, RateCutsAndBootstrapIntervals) {
  FoldScores f;
  f.random_ranked = {5, 4, 3, 3, 2, 1};  // 6 predictions in 20 kb
  struct Case {
    double per_10kb;
    float cut;
  };
  const float none = -std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{0, 5}, Case{0.5, 4}, Case{1, 3}, Case{1.5, 3}, Case{2.5, 1},
                        Case{3, none}, Case{std::numeric_limits<double>::infinity(), none}})
    EXPECT_EQ(rate_cut(f, 20000, c.per_10kb), c.cut) << c.per_10kb;

  const std::vector<double> found = {1, 0, 0.4, 1, -1, 0};  // -1: a promoter without contexts
  const Interval i = bootstrap_sum(found, nullptr, 500, 3);
  EXPECT_EQ(i.of, 5);
  EXPECT_DOUBLE_EQ(i.k, 2.4);
  EXPECT_LT(i.low, i.k);
  EXPECT_GT(i.high, i.k);
  EXPECT_GE(i.low, 0);
  EXPECT_LE(i.high, 5);
  const Interval again = bootstrap_sum(found, nullptr, 500, 3);
  EXPECT_EQ(again.low, i.low);
  EXPECT_EQ(again.high, i.high);
  const Interval same = bootstrap_sum(found, &found, 500, 3);
  EXPECT_EQ(same.k, 0);
  EXPECT_EQ(same.low, 0);
  EXPECT_EQ(same.high, 0);
  const std::vector<double> all(5, 1.0), none_found(5, 0.0);
  const Interval sure = bootstrap_sum(all, &none_found, 500, 3);
  EXPECT_EQ(sure.k, 5);
  EXPECT_EQ(sure.low, 5);
  EXPECT_EQ(sure.high, 5);
}

// A file that cannot be opened reads as "", so a missing output shows up as a failed comparison
// and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Evaluation, TheSameReportForAnyNumberOfThreads) {
  const fs::path fixtures = fs::path(QUVEL_TEST_DIR) / "fixtures";
  const fs::path dir = fs::temp_directory_path() / ("quvel_assess_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto run = [&](int threads) {
    const std::string name = "t" + std::to_string(threads);
    const std::string cmd =
        std::string(QUVEL_TRAIN_BINARY) + " eval --promoters " +
        (fixtures / "promoters.tsv").string() + " --sites " + (fixtures / "sites.tsv").string() +
        " --background " + (fixtures / "background.fa").string() +
        " --calibration-length 20000 --folds 3 --embeddings 2 --random-records 3 --min-orf 600"
        " --bootstrap 100 --threads " +
        std::to_string(threads) + " --svg " + (dir / (name + ".svg")).string() + " > " +
        (dir / (name + ".txt")).string() + " 2> " + (dir / (name + ".err")).string();
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / (name + ".err"));
    // The report alone on standard output; the progress and the file
    // written on standard error.
    EXPECT_EQ(slurp(dir / (name + ".err")),
              "quvel-train: 1 of 3 folds done\nquvel-train: 2 of 3 folds done\n"
              "quvel-train: 3 of 3 folds done\nquvel-train: wrote " +
                  (dir / (name + ".svg")).string() + "\n");
    return slurp(dir / (name + ".txt")) + slurp(dir / (name + ".svg"));
  };
  const std::string one = run(1), three = run(3);
  EXPECT_EQ(one, three);
  EXPECT_NE(one.find("3-fold cross-validation over 16 aligned promoters"), std::string::npos)
      << one;
  EXPECT_NE(one.find("2. Per-window curve"), std::string::npos);
  EXPECT_NE(one.find("model - peer"), std::string::npos);
  EXPECT_NE(one.find("</svg>"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quvel

namespace quvel {
namespace {

// The box seeds set the widths of the box matrices, and the promoters' own
// loci, when asked for, enter the ranking fit (a promoter planted in the
// background changes the fitted model only then).
TEST(TrainerOptions, BoxSeedsSetTheWidthsAndOwnLociEnterTheRankingFit) {
  const fs::path fixtures = fs::path(QUVEL_TEST_DIR) / "fixtures";
  TrainInputs in;
  in.aligned = read_aligned((fixtures / "promoters.tsv").string(), 51);
  in.sites = read_sites((fixtures / "sites.tsv").string(), "site_22nt");
  const Sequence plain = read_background((fixtures / "background.fa").string());
  std::string letters = plain.se.substr(1, static_cast<size_t>(plain.lseq));
  letters.replace(5000, in.aligned.promoters[0].size(), in.aligned.promoters[0]);
  letters.replace(15000, in.aligned.promoters[1].size(),
                  reverse_complement(in.aligned.promoters[1]));
  const Sequence planted = as_sequence(letters);
  in.background = &planted;
  ASSERT_EQ(locate_promoters(in.aligned.promoters, planted, 2).size(), 2u);

  TrainOptions opt;
  opt.calibration_length = 20000;
  opt.rank_random_length = 20000;  // a small random field keeps five trainings quick
  const Model base = train_model(in, opt, nullptr);
  EXPECT_EQ(base.lm[1], 9);
  EXPECT_EQ(base.lm[2], 6);

  TrainOptions wide = opt;
  wide.seed10 = "NTGNTATAAT";
  wide.seed35 = "NNTTGACANN";
  const Model w = train_model(in, wide, nullptr);
  EXPECT_EQ(w.lm[1], 10);
  EXPECT_EQ(w.lm[2], 10);

  TrainOptions native = opt;
  native.rank_native = 3;
  const Model n = train_model(in, native, nullptr);
  std::string why;
  EXPECT_FALSE(same_model(base, n, &why)) << "the own loci left the model as it was";
  in.background = &plain;  // no promoter at home: nothing to add
  const Model plain_base = train_model(in, opt, nullptr);
  const Model plain_native = train_model(in, native, nullptr);
  EXPECT_TRUE(same_model(plain_base, plain_native, &why)) << why;
}

}  // namespace
}  // namespace quvel
