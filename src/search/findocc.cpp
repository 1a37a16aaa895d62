// Binding-site occurrences: every exact match of every site-list entry,
// found through an index of the entries' 8-letter codes.
#include <algorithm>

#include "search/search.h"

namespace quvel {

namespace {
constexpr uint32_t kCodes = 1u << 16;  // 4^8 eight-letter codes
// Fewer starts than this per part cost more in handing them out than they save.
constexpr int64_t kMinStartsPerPart = 65536;

// The starts from..to where some entry matches, appended to `positions`;
// returns the number of (start, entry) pairs among them. `index` is the
// finished index of the entries' codes (its bitmap and entry ranges given
// as arrays too). The codes of a chunk of starts are formed first, by loops
// the compiler vectorises (letters, then four-letter codes, then
// eight-letter codes); then one bit test per start finds the matches.
int64_t find_matches(const Occurrences& index, const uint64_t* present, const int32_t* first_entry,
                     const uint8_t* seq, int64_t from, int64_t to,
                     std::vector<int32_t>& positions) {
  auto has = [present](uint32_t c) { return (present[c >> 6] >> (c & 63)) & 1u; };
  int64_t pairs = 0;
  auto record = [&](int64_t i, uint32_t c) {
    positions.push_back(static_cast<int32_t>(i));
    const uint32_t r = index.code_index(c);
    pairs += first_entry[r + 1] - first_entry[r];
  };
  constexpr int64_t kChunk = 4096;
  std::vector<uint8_t> letter(kChunk + 8), quad(kChunk + 4);
  std::vector<uint16_t> code(kChunk);
  for (int64_t c0 = from; c0 <= to; c0 += kChunk) {
    const int64_t n = std::min(kChunk, to - c0 + 1);
    const uint8_t* s = seq + c0;
    uint8_t* __restrict l = letter.data();
    uint8_t* __restrict q = quad.data();
    uint16_t* __restrict k = code.data();
    for (int64_t x = 0; x < n + 7; ++x) l[x] = s[x] & 3u;
    for (int64_t x = 0; x < n + 4; ++x) {
      q[x] = static_cast<uint8_t>((l[x] << 6) | (l[x + 1] << 4) | (l[x + 2] << 2) | l[x + 3]);
    }
    for (int64_t x = 0; x < n; ++x) k[x] = static_cast<uint16_t>((q[x] << 8) | q[x + 4]);
    int64_t x = 0;
    // Four starts at a time; matches are rare, so one test covers all four.
    for (; x + 4 <= n; x += 4) {
      if ((has(k[x]) | has(k[x + 1]) | has(k[x + 2]) | has(k[x + 3])) == 0) continue;
      for (int64_t y = x; y < x + 4; ++y) {
        if (has(k[y])) record(c0 + y, k[y]);
      }
    }
    for (; x < n; ++x) {
      if (has(k[x])) record(c0 + x, k[x]);
    }
  }
  return pairs;
}

}  // namespace

Occurrences findocc(const Model& model, const Sequence& sequence) {
  Workers one;
  return findocc(model, sequence, one);
}

Occurrences findocc(const Model& model, const Sequence& sequence, Workers& workers) {
  Occurrences occ;
  occ.sequence_ = &sequence;
  occ.present_.assign(kCodes / 64, 0);
  occ.rank_before_.assign(kCodes / 64, 0);

  // (code, entry) of every entry whose letters are all codes 1..4; any other
  // code equals no sequence code.
  std::vector<std::pair<uint32_t, int32_t>> coded;
  coded.reserve(model.sites.size());
  for (std::size_t s = 0; s < model.sites.size(); ++s) {
    uint32_t code = 0;
    bool valid = true;
    for (uint8_t c : model.sites[s].scode) {
      valid = valid && c >= 1 && c <= 4;
      code = (code << 2) | (c & 3u);
    }
    if (valid) coded.emplace_back(code, static_cast<int32_t>(s + 1));
  }
  // By code, then entry index: the present codes get their ranks in
  // ascending order, as the bitmap counts them.
  std::sort(coded.begin(), coded.end());
  for (const auto& [code, entry] : coded) {
    uint64_t& word = occ.present_[code >> 6];
    if (((word >> (code & 63)) & 1u) == 0) {
      word |= uint64_t{1} << (code & 63);
      occ.first_entry_.push_back(static_cast<int32_t>(occ.entries_.size()));
      occ.code_score_.push_back(0);
    }
    occ.entries_.push_back(entry);
    occ.code_score_.back() += model.sites[entry - 1].sscore;
  }
  occ.first_entry_.push_back(static_cast<int32_t>(occ.entries_.size()));
  for (uint32_t w = 1; w < kCodes / 64; ++w) {
    occ.rank_before_[w] = occ.rank_before_[w - 1] + std::popcount(occ.present_[w - 1]);
  }
  if (occ.entries_.empty() || sequence.lseq < 8) return occ;

  // Only starts 1..lseq - 7 can match: later ones run into code 0. Long
  // sequences are searched in stretches side by side, each with its own
  // list of matching starts; the lists in order are the whole search's.
  const int64_t last = static_cast<int64_t>(sequence.lseq) - 7;
  const int parts = part_count(workers, last, kMinStartsPerPart);
  std::vector<std::vector<int32_t>> found(static_cast<std::size_t>(parts));
  std::vector<int64_t> pairs(static_cast<std::size_t>(parts), 0);
  workers.run(parts, [&](int part) {
    const int64_t from = 1 + last * part / parts;
    const int64_t to = last * (part + 1) / parts;
    // A list of the part's own while it grows: the headers in `found` share
    // cache lines between parts.
    std::vector<int32_t> mine;
    pairs[part] = find_matches(occ, occ.present_.data(), occ.first_entry_.data(),
                               sequence.seq.data(), from, to, mine);
    found[part] = std::move(mine);
  });
  int64_t nocc = 0;
  for (int64_t p : pairs) nocc += p;
  if (parts == 1) {
    occ.positions_ = std::move(found[0]);
  } else {
    std::size_t total = 0;
    for (const auto& f : found) total += f.size();
    occ.positions_.reserve(total);
    for (const auto& f : found) occ.positions_.insert(occ.positions_.end(), f.begin(), f.end());
  }
  occ.nocc_ = nocc;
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
