// The prediction model: discriminant coefficients, position tables, box
// weight matrices and the list of known binding sites.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quvel {

// ------------------------------------------------------------ the format

// The model files, numbered in the order they are read.
inline constexpr int kLdfbFile = 1;      // ldfb.zel: discriminant and position tables
inline constexpr int kFiveMatFile = 2;   // five.mat: the five weight matrices
inline constexpr int kSiteListFile = 3;  // bs.list: the known binding sites
inline constexpr std::string_view kModelFileNames[4] = {"", "ldfb.zel", "five.mat", "bs.list"};

// Tables are indexed as in the model files, from 1: tb10[1..80], lm[1..5],
// wm[k][r][j] with k 1..5, r the nucleotide code 1..4, j 1..15.
inline constexpr int kTableSize = 80;
inline constexpr int kMatrices = 5;
inline constexpr int kMaxColumns = 15;
// One weight per window feature.
inline constexpr int32_t kMaxCoefficients = 7;
// The window scoring's room for the -35 box (its spacer-table index stays
// within 1..kTableSize).
inline constexpr int32_t kMaxBox35Columns = 10;
// A known binding site: its name and its letters.
inline constexpr int kSiteNameLength = 6;
inline constexpr int kSiteLength = 8;
// A position-table entry that ldfb.zel does not set.
inline constexpr int32_t kUnsetTableEntry = -100;

// ------------------------------------------------------------ the tables

struct Site {
  std::string sname;                         // kSiteNameLength characters, as read
  std::string sseq;                          // kSiteLength characters, as read
  int32_t sscore = 0;                        // score in tenths
  std::array<uint8_t, kSiteLength> scode{};  // site_code of each letter of sseq
};

struct Model {
  // The number of discriminant weights: features 1..ncoef of a window count.
  int32_t ncoef = 0;
  std::vector<float> cdf = {0.0f};  // cdf[0..ncoef]: the weights, then the constant term
  // Position tables, kUnsetTableEntry where ldfb.zel gives no entry:
  // tb10[j] and tb35[j] are the terms of a -10 or -35 box that starts j - 1
  // positions after its window's start, tbsp[j] the term of a spacer of j
  // letters between the -35 box's end and the -10 box's start.
  std::array<int32_t, kTableSize + 1> tb10{}, tb35{}, tbsp{};
  // lm[k]: the columns of weight matrix k (1 the -10 box, 2 the -35 box,
  // 3 upstream, 4 downstream, 5 the spacer); wm[k][r][j]: its score of
  // nucleotide code r (1 A, 2 C, 3 G, 4 T) in column j.
  std::array<int32_t, kMatrices + 1> lm{};
  int32_t wm[kMatrices + 1][5][kMaxColumns + 1]{};
  std::vector<Site> sites;  // nsite = sites.size(); entry s is sites[s - 1]

  int32_t nsite() const { return static_cast<int32_t>(sites.size()); }
};

// Code of a site letter: A 1, C 2, G 3, T 4 (either case), anything else 2.
uint8_t site_code(unsigned char c);

// Opens model data file k (kLdfbFile, kFiveMatFile, kSiteListFile) on a channel.
using OpenModelFile = std::function<void(int channel, int k)>;

// Reads ldfb.zel, five.mat and bs.list in that order, each opened through
// `openf` on the model-file channel and closed after reading. A value the
// tables cannot hold (a table index outside 1..80, ncoef outside 0..7, a
// matrix width outside 0..15 or above 10 for the -35 box, a coefficient
// beyond single precision, a site score beyond 32 bits) stops the run with a
// failure report for the file, and so do coefficients and site scores large
// enough that a window's value could overflow single precision (checked in
// ldfb.zel for the constant and features 1-6, in bs.list for the site term).
// Every model it returns is within the limits below.
Model loadmod(const OpenModelFile& openf);

// The path of model file k in `dir` (a '/' between them unless dir ends in one).
std::string model_file_path(const std::string& dir, int k);

// loadmod on the three files of `dir`.
Model read_model(const std::string& dir);

// What keeps the search from taking `model`, or "" when nothing does: the
// limits loadmod holds every model it reads to (ncoef within 0..7 and a
// coefficient for each weight and the constant, matrix widths within
// 0..15, the -35 box at most 10 wide). The search relies on them and clamps
// nothing.
std::string limits_problem(const Model& model);

// ------------------------------------------------------------ the writer

// The text of each model file, written by the layouts loadmod reads, so that
// loadmod gives back the same tables (same_model). Position-table entries
// equal to kUnsetTableEntry are left out, as loadmod reads them.
std::string format_ldfb(const Model& m);
std::string format_five(const Model& m);
std::string format_bslist(const Model& m);

// Writes ldfb.zel, five.mat and bs.list into `dir` as one change: each under
// a temporary name beside it, the three read back by loadmod and compared
// with `m`, and only then renamed over the old files (a name that is a link
// is written through). Any failure leaves the old files as they were, byte
// for byte, and no temporary file behind; std::runtime_error names the file.
// Uses the model-file channel.
void write_model(const Model& m, const std::string& dir);

// std::runtime_error when a model file name in `dir` is taken by something
// that cannot become a model file (a folder, a device): the check
// write_model makes first, for a caller that wants it before long work.
void check_model_targets(const std::string& dir);

// True when two models hold the same tables; `why` names the first difference.
bool same_model(const Model& a, const Model& b, std::string* why);

}  // namespace quvel
