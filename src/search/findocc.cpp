// Binding-site occurrences: every exact match of every site-list entry,
// found through an index of the entries' 8-letter codes.
#include <algorithm>

#include "parallel/cpu.h"
#include "search/findocc_kern.h"
#include "search/search.h"

namespace quvel {

namespace {
constexpr uint32_t kCodes = 1u << 16;  // 4^8 eight-letter codes
}  // namespace

Occurrences findocc(const Model& model, const Sequence& sequence) {
  Workers one;
  return findocc(model, sequence, one);
}

SiteIndex site_index(const Model& model) {
  SiteIndex index;
  index.present.assign(kCodes / 64, 0);
  index.rank_before.assign(kCodes / 64, 0);

  // (code, entry) of every entry whose letters are all codes 1..4; any other
  // code equals no sequence code.
  std::vector<std::pair<uint32_t, int32_t>> coded;
  coded.reserve(model.sites.size());
  for (std::size_t s = 0; s < model.sites.size(); ++s) {
    uint32_t code = 0;
    bool valid = true;
    for (int m = 0; m < 8; ++m) {
      const uint8_t c = model.sites[s].scode[m];
      valid = valid && c >= 1 && c <= 4;
      code |= ((c - 1u) & 3u) << (2 * m);
    }
    if (valid) coded.emplace_back(code, static_cast<int32_t>(s + 1));
  }
  // By code, then entry index: the present codes get their ranks in
  // ascending order, as the bitmap counts them.
  std::sort(coded.begin(), coded.end());
  for (const auto& [code, entry] : coded) {
    uint64_t& word = index.present[code >> 6];
    if (((word >> (code & 63)) & 1u) == 0) {
      word |= uint64_t{1} << (code & 63);
      index.first_entry.push_back(static_cast<int32_t>(index.entries.size()));
      index.code_score.push_back(0);
    }
    index.entries.push_back(entry);
    index.code_score.back() += model.sites[entry - 1].sscore;
  }
  index.first_entry.push_back(static_cast<int32_t>(index.entries.size()));
  for (uint32_t w = 1; w < kCodes / 64; ++w) {
    index.rank_before[w] = index.rank_before[w - 1] + std::popcount(index.present[w - 1]);
  }
  return index;
}

Occurrences findocc(const Model& model, const Sequence& sequence, Workers&, SiteListing listing) {
  return findocc(std::make_shared<const SiteIndex>(site_index(model)), sequence, listing);
}

Occurrences findocc(std::shared_ptr<const SiteIndex> index, const Sequence& sequence,
                    SiteListing listing) {
  Occurrences occ;
  occ.sequence_ = &sequence;
  occ.index_ = std::move(index);
  if (listing == SiteListing::when_short && sequence.lseq <= Occurrences::kListedLength) {
    occ.for_each_start(occ.first_start(), occ.last_start(), [&occ](int64_t pos, uint32_t) {
      occ.starts_.push_back(static_cast<int32_t>(pos));
    });
    occ.listed_ = true;
  }
  return occ;
}

// Only starts 1..lseq - 7 can match: later ones run into code 0.
int64_t Occurrences::last_start() const {
  return index_->entries.empty() ? 0 : static_cast<int64_t>(sequence_->lseq) - 7;
}

void Occurrences::match_bits(int64_t from, int count, uint32_t* codes, uint64_t* bits) const {
  static const search_detail::MatchBits chosen = search_detail::match_bits_kernels().back();
  chosen(index_->present.data(), sequence_->se.data() + from, count, codes, bits);
}

void Occurrences::starts_in(int64_t from, int64_t to, std::vector<int32_t>& out) const {
  for_each_start(from, to,
                 [&out](int64_t pos, uint32_t) { out.push_back(static_cast<int32_t>(pos)); });
}

std::vector<int32_t> Occurrences::positions() const {
  std::vector<int32_t> starts;
  starts_in(INT32_MIN, INT32_MAX, starts);
  return starts;
}

int64_t Occurrences::nocc() const {
  int64_t pairs = 0;
  for_each_start(first_start(), last_start(), [&](int64_t, uint32_t code) {
    const uint32_t r = code_index(code);
    pairs += index_->first_entry[r + 1] - index_->first_entry[r];
  });
  return pairs;
}

int64_t Occurrences::score_sum(int32_t from, int32_t to) const {
  int64_t sum = 0;
  for_each_start(from, to,
                 [&](int64_t, uint32_t code) { sum += index_->code_score[code_index(code)]; });
  return sum;
}

std::vector<Occurrence> Occurrences::all() const {
  std::vector<Occurrence> list;
  for_each_in(INT32_MIN, INT32_MAX, [&list](const Occurrence& o) { list.push_back(o); });
  return list;
}

namespace search_detail {

void match_bits_plain(const uint64_t* present, const char* letters, int count, uint32_t* codes,
                      uint64_t* bits) {
  // Each start's code from the one before: a letter leaves at the low end,
  // the next comes in at the top.
  uint32_t code = 0;
  for (int m = 0; m < 8; ++m) code |= letter_bits(letters[m]) << (2 * m);
  bits[0] = bits[1] = 0;
  for (int x = 0;;) {
    codes[x] = code;
    bits[x / 64] |= ((present[code >> 6] >> (code & 63)) & 1u) << (x % 64);
    if (++x == count) break;
    code = (code >> 2) | (letter_bits(letters[x + 7]) << 14);
  }
}

const std::vector<MatchBits>& match_bits_kernels() {
  static const std::vector<MatchBits> kernels =
      kernels_run_here<MatchBits>(match_bits_plain, {{Isa::avx2, match_bits_avx2()}});
  return kernels;
}

}  // namespace search_detail

}  // namespace quvel
