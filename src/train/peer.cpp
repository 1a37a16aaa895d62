// The peer: a two-box log-odds scanner, the classic form of a promoter
// predictor, trained and scanned here so that the evaluation can compare the
// model with it on the same folds and the same contexts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "train/assess.h"

namespace quvel {

namespace {

constexpr int32_t kOffsets = PeerModel::kTo10 - PeerModel::kFrom10 + 1;

double box_value(const std::vector<std::array<double, 5>>& box, const std::string& row,
                 int32_t index) {
  double v = 0;
  for (size_t j = 0; j < box.size(); ++j) {
    v += box[j][nucleotide_code(static_cast<unsigned char>(row[static_cast<size_t>(index) + j]))];
  }
  return v;
}

std::vector<std::array<double, 5>> bits_of(const ColumnCounts& counts, const Frequencies& q,
                                           double a) {
  std::vector<std::array<double, 5>> bits(counts.size());
  for (size_t j = 0; j < counts.size(); ++j) {
    double total = 0;
    for (int r = 1; r <= 4; ++r) total += counts[j][r];
    for (int r = 1; r <= 4; ++r) {
      bits[j][r] = std::log2((counts[j][r] + a * q[r]) / (total + a) / q[r]);
    }
  }
  return bits;
}

std::vector<std::array<double, 5>> consensus_bits(std::string_view consensus,
                                                  const Frequencies& q) {
  std::vector<std::array<double, 5>> bits(consensus.size());
  for (size_t j = 0; j < consensus.size(); ++j) {
    for (int r = 1; r <= 4; ++r) {
      bits[j][r] = std::log2(
          (nucleotide_code(static_cast<unsigned char>(consensus[j])) == r ? 0.55 : 0.15) / q[r]);
    }
  }
  return bits;
}

}  // namespace

PeerPlacement place_peer(const PeerModel& peer, const std::string& promoter, int32_t start_column) {
  const int32_t length = static_cast<int32_t>(promoter.size());
  PeerPlacement best;
  best.value = -std::numeric_limits<double>::infinity();
  for (int32_t o10 = PeerModel::kFrom10; o10 <= PeerModel::kTo10; ++o10) {
    const int32_t at10 = start_column - 1 + o10;
    if (at10 + PeerModel::kColumns > length) continue;
    const double v10 = box_value(peer.box10, promoter, at10) +
                       peer.offset_bits[static_cast<size_t>(o10 - PeerModel::kFrom10)];
    for (int32_t s = PeerModel::kSpacerMin; s <= PeerModel::kSpacerMax; ++s) {
      const int32_t at35 = at10 - s - PeerModel::kColumns;
      if (at35 < 0) continue;
      const double v = v10 + box_value(peer.box35, promoter, at35);
      if (v > best.value) best = {o10, s, v};
    }
  }
  if (!std::isfinite(best.value)) {
    throw std::runtime_error("the aligned promoters are too short for the two boxes");
  }
  return best;
}

PeerModel train_peer(const std::vector<std::string>& promoters, int32_t start_column,
                     const Frequencies& q, double pseudocount) {
  PeerModel peer;
  peer.box10 = consensus_bits("TATAAT", q);
  peer.box35 = consensus_bits("TTGACA", q);
  peer.offset_bits.assign(kOffsets, 0.0);
  std::vector<PeerPlacement> placed;
  for (int round = 0; round < 100; ++round) {
    std::vector<PeerPlacement> next;
    for (const std::string& p : promoters) next.push_back(place_peer(peer, p, start_column));
    const bool moved =
        round == 0 ||
        !std::equal(next.begin(), next.end(), placed.begin(), [](const auto& a, const auto& b) {
          return a.offset10 == b.offset10 && a.spacer == b.spacer;
        });
    if (!moved) break;
    placed = next;
    std::vector<std::string> w10, w35;
    std::vector<double> offsets(kOffsets, 1.0);  // one pseudocount per offset
    for (size_t i = 0; i < promoters.size(); ++i) {
      const int32_t at10 = start_column - 1 + placed[i].offset10;
      const int32_t at35 = at10 - placed[i].spacer - PeerModel::kColumns;
      w10.push_back(promoters[i].substr(static_cast<size_t>(at10), PeerModel::kColumns));
      w35.push_back(promoters[i].substr(static_cast<size_t>(at35), PeerModel::kColumns));
      offsets[static_cast<size_t>(placed[i].offset10 - PeerModel::kFrom10)] += 1;
    }
    peer.box10 = bits_of(count_columns(w10), q, pseudocount);
    peer.box35 = bits_of(count_columns(w35), q, pseudocount);
    const double total = static_cast<double>(promoters.size()) + kOffsets;
    for (int32_t k = 0; k < kOffsets; ++k) {
      peer.offset_bits[static_cast<size_t>(k)] =
          std::log2(offsets[static_cast<size_t>(k)] / total * kOffsets);
    }
  }
  return peer;
}

std::vector<Candidate> peer_windows(const PeerModel& peer, const Sequence& s) {
  const int64_t n = s.lseq;
  const int64_t first = kStartOffset + 1, last = n - kWindow + 1 + kStartOffset;
  if (last < first) return {};
  // Box values by the position of their first letter, and for each -10
  // position the best -35 box over the spacers.
  auto profile = [&](const std::vector<std::array<double, 5>>& box) {
    std::vector<double> v(static_cast<size_t>(n + 1), 0.0);
    for (int64_t i = 1; i + PeerModel::kColumns - 1 <= n; ++i) {
      double x = 0;
      for (int32_t j = 0; j < PeerModel::kColumns; ++j) {
        x += box[static_cast<size_t>(j)][s.code(i + j)];
      }
      v[static_cast<size_t>(i)] = x;
    }
    return v;
  };
  const std::vector<double> v10 = profile(peer.box10), v35 = profile(peer.box35);
  std::vector<Candidate> out;
  out.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t idp = first; idp <= last; ++idp) {
    double best = -std::numeric_limits<double>::infinity();
    for (int32_t o10 = PeerModel::kFrom10; o10 <= PeerModel::kTo10; ++o10) {
      const int64_t at10 = idp + o10;
      double b35 = -std::numeric_limits<double>::infinity();
      for (int32_t sp = PeerModel::kSpacerMin; sp <= PeerModel::kSpacerMax; ++sp) {
        b35 = std::max(b35, v35[static_cast<size_t>(at10 - sp - PeerModel::kColumns)]);
      }
      best =
          std::max(best, v10[static_cast<size_t>(at10)] +
                             peer.offset_bits[static_cast<size_t>(o10 - PeerModel::kFrom10)] + b35);
    }
    out.push_back({static_cast<int32_t>(idp), static_cast<float>(best)});
  }
  return out;
}

}  // namespace quvel
