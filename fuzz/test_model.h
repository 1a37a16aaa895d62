// The small model the search and scan targets run with, written once to the
// scratch directory and loaded through the model loader.
#pragma once

#include <string>

#include "fuzz_support.h"
#include "model/model.h"

namespace quvel::fuzz {

// All five matrices in use, a constant that lets a good share of windows
// through, and sites of both letter cases and with letters outside ACGT.
constexpr const char* kLdfb =
    "  7\n"
    "  0.0200  0.0200  0.0010  0.0010  0.0010  0.0100  0.0100  3.5000\n"
    "  3\n"
    " 45    10\n"
    " 44     5\n"
    " 46     0\n"
    "  2\n"
    " 24     3\n"
    " 25     0\n"
    "  3\n"
    " 17     0\n"
    " 16    -5\n"
    " 18    -5\n";
constexpr const char* kFiveMat =
    "  9\n"
    "   0  10   0  10  10   0   0   0   0\n"
    "   0   0   0   0   0   0   0   0   0\n"
    "   0   0   0   0   0   0  10  10  10\n"
    "  10   0  10   0   0  10   0   0   0\n"
    "  6\n"
    "   0   0   0  10   0  10\n"
    "   0   0   0   0   0   0\n"
    "   0   0  10   0   0   0\n"
    "  10  10   0   0  10   0\n"
    "  3\n"
    "   5   0   5\n"
    "   0   5   0\n"
    "   0   0   0\n"
    "   5   5   5\n"
    "  4\n"
    "   1   2   3   4\n"
    "   4   3   2   1\n"
    "   0   0   0   0\n"
    "  -1  -2  -3  -4\n"
    "  2\n"
    "   3   0\n"
    "   0   3\n"
    "   1   1\n"
    "   0   0\n";
constexpr const char* kBsList =
    "    TATA   TATAATAA                                       2.0\n"
    "    POLYA  AAAAAAAA                                       1.5\n"
    "    MIXED  acgtNNNN                                      -3.5\n"
    "    GAGA   GAGAGAGA                                      99.9\n";

inline const Model& test_model() {
  static const Model model = [] {
    const std::string& dir = scratch_dir();
    write_whole_file(dir + "/" + std::string(kModelFileNames[kLdfbFile]), kLdfb);
    write_whole_file(dir + "/" + std::string(kModelFileNames[kFiveMatFile]), kFiveMat);
    write_whole_file(dir + "/" + std::string(kModelFileNames[kSiteListFile]), kBsList);
    return read_model(dir);
  }();
  return model;
}

}  // namespace quvel::fuzz
