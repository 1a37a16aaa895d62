// Binding-site occurrences: every exact match of every site-list entry,
// found through an index of the entries' 8-letter codes.
#include <algorithm>
#include <bit>

#include "search/search.h"

namespace quvel {

namespace {
constexpr uint32_t kCodes = 1u << 16;  // 4^8 eight-letter codes
}

Occurrences findocc(const Model& model, const Sequence& sequence) {
  Occurrences occ;
  occ.sequence_ = &sequence;
  occ.present_.assign(kCodes / 64, 0);
  occ.rank_.assign(kCodes / 64, 0);

  // (code, entry) of every entry whose letters are all codes 1..4; any other
  // code equals no sequence code.
  std::vector<std::pair<uint32_t, int32_t>> coded;
  coded.reserve(model.sites.size());
  for (std::size_t s = 0; s < model.sites.size(); ++s) {
    uint32_t code = 0;
    bool valid = true;
    for (uint8_t c : model.sites[s].scode) {
      valid = valid && c >= 1 && c <= 4;
      code = (code << 2) | ((c - 1u) & 3u);
    }
    if (valid) coded.emplace_back(code, static_cast<int32_t>(s + 1));
  }
  std::sort(coded.begin(), coded.end());  // by code, then entry index
  for (const auto& [code, entry] : coded) {
    if (!occ.has_code(code)) {
      occ.present_[code >> 6] |= uint64_t{1} << (code & 63);
      occ.first_entry_.push_back(static_cast<int32_t>(occ.entries_.size()));
      occ.code_score_.push_back(0);
    }
    occ.entries_.push_back(entry);
    occ.code_score_.back() += model.sites[entry - 1].sscore;
  }
  occ.first_entry_.push_back(static_cast<int32_t>(occ.entries_.size()));
  for (uint32_t w = 1; w < kCodes / 64; ++w) {
    occ.rank_[w] = occ.rank_[w - 1] + static_cast<uint32_t>(std::popcount(occ.present_[w - 1]));
  }
  if (occ.entries_.empty() || sequence.lseq < 8) return occ;

  // Only starts 1..lseq - 7 can match: later ones run into code 0.
  const uint8_t* seq = sequence.seq.data();
  const int64_t last = static_cast<int64_t>(sequence.lseq) - 7;
  uint32_t code = 0;
  for (int p = 1; p <= 7; ++p) code = (code << 2) | ((seq[p] - 1u) & 3u);
  int64_t pairs = 0;
  for (int64_t i = 1; i <= last; ++i) {
    code = ((code << 2) | ((seq[i + 7] - 1u) & 3u)) & (kCodes - 1);
    if (occ.has_code(code)) {
      occ.positions_.push_back(static_cast<int32_t>(i));
      const uint32_t r = occ.code_index(code);
      pairs += occ.first_entry_[r + 1] - occ.first_entry_[r];
    }
  }
  occ.nocc_ = pairs;
  return occ;
}

int64_t Occurrences::score_sum(int32_t from, int32_t to) const {
  int64_t sum = 0;
  auto it = std::lower_bound(positions_.begin(), positions_.end(), from);
  for (; it != positions_.end() && *it <= to; ++it) sum += score_at(*it);
  return sum;
}

std::vector<Occurrence> Occurrences::all() const {
  std::vector<Occurrence> list;
  for_each_in(INT32_MIN, INT32_MAX, [&list](const Occurrence& o) { list.push_back(o); });
  return list;
}

}  // namespace quvel
