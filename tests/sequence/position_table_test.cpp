// The sequence's table type: growth keeps what was written, value fills
// only where asked, copies are deep, and a letter table reads as text.
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sequence/position_table.h"

namespace quvel {
namespace {

// Small steps through many reallocations, each step written after it is
// made, as the reader of a pipe does; past the size from which a table may be
// made of huge pages, so that moves into and between those are met too.
// With huge pages switched off (as quvel-scan does on several threads) and on,
// and switched while the table grows.
TEST(PositionTable, GrowsKeepingContent) {
  struct Case {
    bool huge_at_start, huge_from_1mib;
  };
  for (const Case c :
       {Case{true, true}, Case{false, false}, Case{false, true}, Case{true, false}}) {
    use_huge_tables(c.huge_at_start);
    PositionTable<uint8_t> table;
    std::size_t written = 0;
    for (std::size_t step = 1; written < 3 * sequence_detail::kHugePage;
         step = step * 3 % 1021 + 1) {
      if (written >= (std::size_t{1} << 20)) use_huge_tables(c.huge_from_1mib);
      table.resize_for_overwrite(written + step);
      for (std::size_t i = written; i < written + step; ++i) table[i] = static_cast<uint8_t>(i * 7);
      written += step;
    }
    ASSERT_EQ(table.size(), written);
    EXPECT_GE(table.capacity(), written);
    for (std::size_t i = 0; i < written; ++i) {
      ASSERT_EQ(table[i], static_cast<uint8_t>(i * 7))
          << i << " huge " << c.huge_at_start << c.huge_from_1mib;
    }
  }
  use_huge_tables(true);
  PositionTable<uint8_t> table(3 * sequence_detail::kHugePage, 3);

  // resize fills the new elements only; shrinking and growing again within
  // the capacity fills again.
  table.resize(10);
  table.resize(20, 9);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i], 3);
  for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(table[i], 9);
  table.assign(5, 1);
  EXPECT_EQ(table, PositionTable<uint8_t>(5, 1));
}

TEST(PositionTable, CopiesAndMovesAndText) {
  PositionTable<char> letters(std::string_view("ACGT\0N", 6));
  const PositionTable<char> copy = letters;
  letters[0] = 'T';
  EXPECT_EQ(copy.substr(0), std::string("ACGT\0N", 6));
  EXPECT_EQ(std::string_view(letters), std::string_view("TCGT\0N", 6));
  EXPECT_EQ(letters.substr(2, 2), "GT");
  EXPECT_FALSE(letters == copy);

  PositionTable<char> moved = std::move(letters);
  EXPECT_EQ(moved.substr(0, 4), "TCGT");
  moved = copy;
  EXPECT_EQ(moved, copy);
  moved = std::string("xy");
  EXPECT_EQ(std::string_view(moved), "xy");
  moved = PositionTable<char>();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved, PositionTable<char>(0, 'a'));
}

}  // namespace
}  // namespace quvel
