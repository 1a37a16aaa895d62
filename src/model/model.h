// The prediction model: discriminant coefficients, position tables, box
// weight matrices and the list of known binding sites.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quvel {

// Tables are indexed as in the model files, from 1: tb10[1..80], lm[1..5],
// wm[k][r][j] with k 1..5, r the nucleotide code 1..4, j 1..15.
inline constexpr int kTableSize = 80;
inline constexpr int kMatrices = 5;
inline constexpr int kMaxColumns = 15;
// The letters of a known binding site.
inline constexpr int kSiteLength = 8;
// A position-table entry that ldfb.zel does not set.
inline constexpr int32_t kUnsetTableEntry = -100;

struct Site {
  std::string sname;               // 6 characters, as read
  std::string sseq;                // 8 characters, as read
  int32_t sscore = 0;              // score in tenths
  std::array<uint8_t, 8> scode{};  // site_code of each letter of sseq
};

struct Model {
  int32_t ncoef = 0;
  std::vector<float> cdf;  // cdf[0..ncoef]: the weights, then the constant term
  std::array<int32_t, kTableSize + 1> tb10{}, tb35{}, tbsp{};
  std::array<int32_t, kMatrices + 1> lm{};
  int32_t wm[kMatrices + 1][5][kMaxColumns + 1]{};
  std::vector<Site> sites;  // nsite = sites.size(); entry s is sites[s - 1]

  int32_t nsite() const { return static_cast<int32_t>(sites.size()); }
};

// Code of a site letter: A 1, C 2, G 3, T 4 (either case), anything else 2.
uint8_t site_code(unsigned char c);

// Opens model data file k (1 ldfb.zel, 2 five.mat, 3 bs.list) on a channel.
using OpenModelFile = std::function<void(int channel, int k)>;

// Reads ldfb.zel, five.mat and bs.list in that order, each opened through
// `openf` on the model-file channel and closed after reading. A value the
// tables cannot hold (a table index outside 1..80, ncoef outside 0..7, a
// matrix width outside 0..15 or above 10 for the -35 box, a coefficient
// beyond single precision, a site score beyond 32 bits) throws a RunFailure
// for the file, as every failure of the reading does.
Model loadmod(const OpenModelFile& openf);

}  // namespace quvel
