// Binding-site occurrences: every exact match of every site-list entry,
// found through an index of the entries' 8-letter codes.
#include <algorithm>

#include "search/search.h"

namespace quvel {

namespace {
constexpr uint32_t kCodes = 1u << 16;  // 4^8 eight-letter codes
}

Occurrences findocc(const Model& model, const Sequence& sequence) {
  Occurrences occ;
  occ.sequence_ = &sequence;
  occ.first_entry_.assign(kCodes + 1, 0);
  occ.kmer_score_.assign(kCodes, 0);

  // Index the entries by code, keeping entry order within a code.
  std::vector<uint32_t> entry_code(model.sites.size());
  std::vector<bool> entry_valid(model.sites.size(), false);
  for (std::size_t s = 0; s < model.sites.size(); ++s) {
    uint32_t code = 0;
    bool valid = true;
    for (uint8_t c : model.sites[s].scode) {
      valid = valid && c >= 1 && c <= 4;  // any other code equals no sequence code
      code = (code << 2) | ((c - 1u) & 3u);
    }
    entry_code[s] = code;
    entry_valid[s] = valid;
    if (valid) {
      ++occ.first_entry_[code + 1];
      occ.kmer_score_[code] += model.sites[s].sscore;
    }
  }
  for (uint32_t c = 0; c < kCodes; ++c) occ.first_entry_[c + 1] += occ.first_entry_[c];
  occ.entries_.resize(occ.first_entry_[kCodes]);
  {
    std::vector<int32_t> next(occ.first_entry_.begin(), occ.first_entry_.end() - 1);
    for (std::size_t s = 0; s < model.sites.size(); ++s) {
      if (entry_valid[s]) occ.entries_[next[entry_code[s]]++] = static_cast<int32_t>(s + 1);
    }
  }
  if (occ.entries_.empty() || sequence.lseq < 8) return occ;

  std::vector<uint64_t> present(kCodes / 64, 0);
  for (uint32_t c = 0; c < kCodes; ++c) {
    if (occ.first_entry_[c + 1] > occ.first_entry_[c]) present[c >> 6] |= uint64_t{1} << (c & 63);
  }

  // Only starts 1..lseq - 7 can match: later ones run into code 0.
  const uint8_t* seq = sequence.seq.data();
  const int64_t last = static_cast<int64_t>(sequence.lseq) - 7;
  uint32_t code = 0;
  for (int p = 1; p <= 7; ++p) code = (code << 2) | ((seq[p] - 1u) & 3u);
  int64_t pairs = 0;
  for (int64_t i = 1; i <= last; ++i) {
    code = ((code << 2) | ((seq[i + 7] - 1u) & 3u)) & (kCodes - 1);
    if ((present[code >> 6] >> (code & 63)) & 1) {
      occ.positions_.push_back(static_cast<int32_t>(i));
      pairs += occ.first_entry_[code + 1] - occ.first_entry_[code];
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
