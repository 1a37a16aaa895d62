// The training promoters at their own loci: an exact-seed search of the
// genome (with at most m differences, one of m + 1 disjoint pieces of the
// promoter matches exactly), each seed hit checked over the whole length.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "train/assess.h"

namespace quvel {

namespace {

// The genome position (1-based) of index x of the circle, for any x.
int64_t on_circle(int64_t x, int64_t length) { return ((x - 1) % length + length) % length + 1; }

uint8_t complement_code(uint8_t c) { return static_cast<uint8_t>(5 - c); }  // A<->T, C<->G

std::vector<uint8_t> codes_of(const std::string& letters) {
  std::vector<uint8_t> codes;
  for (char c : letters) {
    codes.push_back(static_cast<uint8_t>(nucleotide_code(static_cast<unsigned char>(c))));
  }
  return codes;
}

}  // namespace

std::vector<NativeLocus> locate_promoters(const std::vector<std::string>& promoters,
                                          const Sequence& genome, int32_t max_mismatches) {
  if (promoters.empty()) return {};
  const int32_t length = static_cast<int32_t>(promoters.front().size());
  // Seeds fit a 64-bit code; shorter ones than the split allows are as sound.
  const int32_t piece = std::min(31, length / (max_mismatches + 1));
  if (piece < 1) throw std::runtime_error("promoters too short or too long for the locus search");
  const int64_t n = genome.lseq;
  if (n < length) return {};

  // Every piece of every promoter on both strands, by its 2-bit code.
  struct Pattern {
    int32_t promoter;
    bool minus;
    std::vector<uint8_t> codes;  // as it stands on the forward strand
  };
  std::vector<Pattern> patterns;
  for (size_t p = 0; p < promoters.size(); ++p) {
    std::vector<uint8_t> plus = codes_of(promoters[p]), minus(plus.rbegin(), plus.rend());
    for (uint8_t& c : minus) c = complement_code(c);
    patterns.push_back({static_cast<int32_t>(p), false, plus});
    patterns.push_back({static_cast<int32_t>(p), true, minus});
  }
  const uint64_t mask = (uint64_t{1} << (2 * piece)) - 1;
  std::unordered_map<uint64_t, std::vector<std::pair<int32_t, int32_t>>>
      seeds;  // code -> (pattern, piece start)
  for (size_t q = 0; q < patterns.size(); ++q) {
    for (int32_t k = 0; k <= max_mismatches; ++k) {
      uint64_t code = 0;
      for (int32_t j = 0; j < piece; ++j) {
        code = (code << 2) | (patterns[q].codes[static_cast<size_t>(k * piece + j)] - 1u);
      }
      seeds[code].emplace_back(static_cast<int32_t>(q), k * piece);
    }
  }

  auto at = [&](int64_t x) { return genome.code(on_circle(x, n)); };
  std::set<std::pair<int64_t, int32_t>> tried;  // (left, pattern)
  struct Best {
    int32_t mismatches = 1 << 30;
    int64_t left = 0;
    bool minus = false;
    int32_t matches = 0;
  };
  std::vector<Best> best(promoters.size());
  uint64_t code = 0;
  // The seed ending at x starts at x - piece + 1; x runs one piece past the
  // end so that pieces across the origin are seen.
  for (int64_t x = 1; x <= n + piece - 1; ++x) {
    code = ((code << 2) | (at(x) - 1u)) & mask;
    if (x < piece) continue;
    auto it = seeds.find(code);
    if (it == seeds.end()) continue;
    for (const auto& [q, offset] : it->second) {
      const int64_t left = on_circle(x - piece + 1 - offset, n);
      if (!tried.insert({left, q}).second) continue;
      const Pattern& pat = patterns[static_cast<size_t>(q)];
      int32_t diff = 0;
      for (int32_t j = 0; j < length && diff <= max_mismatches; ++j) {
        diff += at(left + j) != pat.codes[static_cast<size_t>(j)];
      }
      if (diff > max_mismatches) continue;
      Best& b = best[static_cast<size_t>(pat.promoter)];
      const bool better =
          diff < b.mismatches ||
          (diff == b.mismatches && (left < b.left || (left == b.left && !pat.minus)));
      if (diff < b.mismatches) b.matches = 0;
      if (diff == b.mismatches || diff < b.mismatches) ++b.matches;
      if (better) b.mismatches = diff, b.left = left, b.minus = pat.minus;
    }
  }
  std::vector<NativeLocus> loci;
  for (size_t p = 0; p < best.size(); ++p) {
    if (best[p].mismatches <= max_mismatches) {
      loci.push_back({static_cast<int32_t>(p), best[p].left, best[p].minus, best[p].mismatches,
                      best[p].matches});
    }
  }
  return loci;
}

std::string native_context(const Sequence& genome, const NativeLocus& locus,
                           int32_t promoter_length, int32_t flank, int32_t length) {
  static constexpr char kLetters[] = "?ACGT";
  std::string letters(static_cast<size_t>(length), 'N');
  for (int32_t t = 0; t < length; ++t) {
    if (!locus.minus) {
      letters[static_cast<size_t>(t)] =
          kLetters[genome.code(on_circle(locus.left - flank + t, genome.lseq))];
    } else {
      const int64_t x = locus.left + promoter_length - 1 + flank - t;
      letters[static_cast<size_t>(t)] =
          kLetters[complement_code(genome.code(on_circle(x, genome.lseq)))];
    }
  }
  return letters;
}

}  // namespace quvel
