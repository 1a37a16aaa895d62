// The geometry of a scored window: its length, where its transcription
// start lies, where its boxes are searched and which binding sites count.
//
// A window starts at sequence position i and covers i .. i + kWindow - 1.
// Offsets below count from its first position (offset 0); the model's
// position tables (tb10, tb35) are indexed by offset + 1.
#pragma once

#include <cstdint>

namespace quvel {

inline constexpr int32_t kWindow = 80;

// The transcription start a window stands for: idp = i + kStartOffset.
inline constexpr int32_t kStartOffset = 60;

// Offsets searched for the first letter of the -10 and of the -35 box.
inline constexpr int32_t kBox10From = 39;
inline constexpr int32_t kBox10To = 48;
inline constexpr int32_t kBox35From = 20;
inline constexpr int32_t kBox35To = 28;
inline constexpr int32_t kBox10Starts = kBox10To - kBox10From + 1;
inline constexpr int32_t kBox35Starts = kBox35To - kBox35From + 1;

// The downstream element ends on this offset at the latest (one short of
// the window's last position).
inline constexpr int32_t kDownstreamTo = 78;

// Sites that start at offsets 0 .. kSiteSumTo feed the window's site sum
// (an eight-letter site then ends on kDownstreamTo at the latest).
inline constexpr int32_t kSiteSumTo = 71;

// The known sites listed for a predicted promoter at idp start in
// idp - kNearBefore .. idp + kNearAfter: its window and the position after.
inline constexpr int32_t kNearBefore = kStartOffset;
inline constexpr int32_t kNearAfter = kWindow - kStartOffset;

// The index into a position table of a window offset.
constexpr int64_t table_index(int64_t offset) { return offset + 1; }

}  // namespace quvel
