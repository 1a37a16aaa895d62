// Layout writes: field rules and records, checked on format_record and on
// a channel.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::Value;

// One row of the table: a layout, the values fed to it and the exact text wanted. The text values
// view string literals, which outlive the table.
struct WriteCase {
  const char* name;
  const char* layout;
  std::vector<Value> values;
  std::string expected;  // every record with its line feed
};

const WriteCase kWriteCases[] = {
    // Reals: "%#.*f" digits, the sign of zero, the leading zero, asterisks.
    {"f62_point_two", "(F6.2)", {0.2f}, "  0.20\n"},
    {"f62_tie_to_even_down", "(F6.2)", {0.125f}, "  0.12\n"},
    {"f62_tie_to_even_up", "(F6.2)", {0.375f}, "  0.38\n"},
    {"f62_negative_rounds_to_zero", "(F6.2)", {-0.001f}, "  0.00\n"},
    {"f62_negative_zero", "(F6.2)", {-0.0f}, "  0.00\n"},
    {"f62_negative", "(F6.2)", {-1.5f}, " -1.50\n"},
    {"f62_fills_field", "(F6.2)", {999.99f}, "999.99\n"},
    // 999.995f is stored a little below 999.995, so it rounds down.
    {"f62_just_below_rounding_up", "(F6.2)", {999.995f}, "999.99\n"},
    {"f62_rounds_to_thousand", "(F6.2)", {999.996f}, "******\n"},
    {"f62_too_wide", "(F6.2)", {1234.5f}, "******\n"},
    {"f62_small_value", "(F6.2)", {0.734f}, "  0.73\n"},
    {"f32_leading_zero_dropped", "(F3.2)", {0.5f}, ".50\n"},
    {"f42_negative_leading_zero_dropped", "(F4.2)", {-0.5f}, "-.50\n"},
    {"f32_two_short_is_asterisks", "(F3.2)", {-0.5f}, "***\n"},
    {"f30_point_always_written", "(F3.0)", {7.0f}, " 7.\n"},
    // Integers.
    {"i5_zero", "(I5)", {int32_t{0}}, "    0\n"},
    {"i5_negative_four_digits_fits", "(I5)", {int32_t{-1234}}, "-1234\n"},
    {"i5_negative_five_digits", "(I5)", {int32_t{-12345}}, "*****\n"},
    {"i5_six_digits", "(I5)", {int32_t{123456}}, "*****\n"},
    {"i5_largest_that_fits", "(I5)", {int32_t{99999}}, "99999\n"},
    {"i5_smallest_too_wide", "(I5)", {int32_t{100000}}, "*****\n"},
    {"i5_negative_smallest_too_wide", "(I5)", {int32_t{-10000}}, "*****\n"},
    {"i1_negative_never_fits", "(I1)", {int32_t{-1}}, "*\n"},
    {"i10_largest", "(I10)", {int32_t{INT32_MAX}}, "2147483647\n"},
    {"i9_ten_digits", "(I9)", {int32_t{1000000000}}, "*********\n"},
    {"i11_most_negative", "(I11)", {int32_t{INT32_MIN}}, "-2147483648\n"},
    {"i10_most_negative_too_wide", "(I10)", {int32_t{INT32_MIN}}, "**********\n"},
    // Texts.
    {"a8_short_text_right_justified", "(A8)", {std::string_view("ABCDEF")}, "  ABCDEF\n"},
    {"a6_long_text_cut", "(A6)", {std::string_view("ABCDEFGH")}, "ABCDEF\n"},
    {"a_whole_text_with_blanks", "(a)", {std::string_view("Title   ")}, "Title   \n"},
    {"repeated_a1",
     "(' ',9A1,'|')",
     {std::string_view("A"), std::string_view("C"), std::string_view("G"), std::string_view("T"),
      std::string_view("a"), std::string_view("c"), std::string_view("g"), std::string_view("t"),
      std::string_view("N")},
     " ACGTacgtN|\n"},
    // Records.
    {"heading_three_lines",
     "(/,' Oligonucleotides from known TF binding sites:',/)",
     {},
     "\n Oligonucleotides from known TF binding sites:\n\n"},
    {"doubled_apostrophes", "('it''s',2X,'''q''')", {}, "it's  'q'\n"},
    {"literal_after_last_field",
     "(' For promoter at ',I6,':')",
     {int32_t{1234}},
     " For promoter at   1234:\n"},
    {"stops_at_field_without_value",
     "(' Pos:',I7,' LDF-',F6.2)",
     {int32_t{5}},
     " Pos:      5 LDF-\n"},
    {"no_values_empty_record", "(I5)", {}, "\n"},
    {"promoter_line",
     "(' Promoter Pos:',I7,' LDF-',F6.2)",
     {int32_t{1234}, 1.5f},
     " Promoter Pos:   1234 LDF-  1.50\n"},
    {"site_line",
     "('     ',A6,':',2X,A8,' at position ',I7,' Score - ',I3)",
     {std::string_view("XYZ   "), std::string_view("ACGTTGCA"), int32_t{1180}, int32_t{75}},
     "     XYZ   :  ACGTTGCA at position    1180 Score -  75\n"},
    {"values_left_start_new_record",
     "(2I3)",
     {int32_t{1}, int32_t{2}, int32_t{3}},
     "  1  2\n  3\n"},
    {"value_of_other_kind_is_asterisks", "(I4,F5.1)", {1.5f, int32_t{2}}, "*********\n"},
};

// Found by the test framework through the argument's namespace, so it has to stay in the same one
// as WriteCase. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const WriteCase& row, std::ostream* os) { *os << row.name; }

class WriteRecordTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteRecordTable, FormatsRecords) {
  const WriteCase& row = GetParam();
  EXPECT_EQ(quvel::format_record(Layout(row.layout), row.values), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteRecordTable, ::testing::ValuesIn(kWriteCases),
                         quvel::test_support::CaseName());

// The digits, the sign and the leading-zero rule against a plain version
// built on "%.*f" for random values and widths: usual report values, any
// finite float, values exactly half way between two results at the
// field's decimals (x = odd / 2^(d+1)) and their float neighbours, in
// fields too narrow as well as wide enough.
TEST(WriteRecord, RealFieldsMatchPlainRule) {
  uint32_t seed = 99;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (int n = 0; n < 120000; ++n) {
    const int kind = n % 6;
    const bool any_float = kind == 1;
    const int width =
        any_float ? 1 + static_cast<int>(next() % 60) : 1 + static_cast<int>(next() % 9);
    const int decimals = static_cast<int>(next() % (any_float ? 14 : kind >= 2 ? 7 : 4));
    float value = (static_cast<float>(static_cast<int32_t>(next() % 2000001) - 1000000)) /
                  static_cast<float>(1 + next() % 1000);
    if (any_float) {
      const uint32_t bits = next();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) value = static_cast<float>(bits % 4096) / 64.0f;
    } else if (kind >= 2) {
      const auto odd = static_cast<float>(2 * static_cast<int32_t>(next() % 200000) + 1);
      value = std::ldexp(odd, -(decimals + 1)) * (next() % 2 == 0 ? 1.0f : -1.0f);
      if (kind == 3) value = std::nextafter(value, 0.0f);
      if (kind == 4) value = std::nextafter(value, value * 2.0f);
    }
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.*f", decimals, std::fabs(static_cast<double>(value)));
    std::string text = digits;
    if (decimals == 0) text += '.';
    const bool zero = text.find_first_of("123456789") == std::string::npos;
    const std::string sign = value < 0 && !zero ? "-" : "";
    std::string expected;
    const std::size_t w = static_cast<std::size_t>(width);
    if (sign.size() + text.size() <= w) {
      expected = std::string(w - sign.size() - text.size(), ' ') + sign + text;
    } else if (sign.size() + text.size() == w + 1 && text[0] == '0') {
      expected = sign + text.substr(1);
    } else {
      expected = std::string(w, '*');
    }
    const std::string layout = "(F" + std::to_string(width) + "." + std::to_string(decimals) + ")";
    const Value values[] = {value};
    ASSERT_EQ(quvel::format_record(Layout(layout), values), expected + "\n")
        << layout << " of " << value;
  }
}

// A record written through a channel reaches the file unchanged, in order,
// and a longer earlier file is cut at the end of this run's records.
TEST(WriteRecord, ChannelWritesRecordsAndCutsOnClose) {
  records_test::TempDir dir;
  const std::string path = dir.file("report");
  // The new report has 5000 records of 33 bytes and a last line of 10, together 165010 bytes. The
  // old file is longer, so a missing cut would leave 34990 old bytes at the end.
  records_test::write_file(path, std::string(200000, 'o'));
  // Set up before the channel is opened, so that a message on standard error from opening, writing
  // or closing makes the check below fail.
  records_test::FailureCapture no_failure;
  quvel::open_channel(8, path, quvel::OpenStatus::unknown);
  std::string expected;
  const Layout layout("(' Promoter Pos:',I7,' LDF-',F6.2)");
  for (int32_t i = 0; i < 5000; ++i) {
    const Value values[] = {i, static_cast<float>(i) / 8.0f};
    quvel::write_record(8, layout, values);
    // The expected text comes from format_record itself, so this test judges the path through the
    // channel; the rules of the fields are judged by the table and the random test.
    expected += quvel::format_record(layout, values);
  }
  quvel::write_line(8, "last line");
  expected += "last line\n";
  // The file is read only after the close, which writes out what is still buffered.
  quvel::close_channel(8);
  EXPECT_EQ(no_failure.finish(), "");
  EXPECT_EQ(records_test::read_file(path), expected);
}

TEST(Layout, ParsesItems) {
  using Kind = Layout::Item::Kind;
  // Mixes upper and lower case and puts blanks around items, which the parser has to accept.
  const Layout layout(" ( 4X , a6,1x,A8 , 39X,f4.1, 15i4,'it''s',/, a ) ");
  EXPECT_EQ(layout.text(), " ( 4X , a6,1x,A8 , 39X,f4.1, 15i4,'it''s',/, a ) ");
  const auto& items = layout.items();
  // The checks below index up to 9, so a wrong count has to end the test here. "15i4" counts as
  // one item with a repeat, not as fifteen.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].kind, Kind::skip);
  // For a skip, the number before the X is kept as the width, not as a repeat.
  EXPECT_EQ(items[0].width, 4);
  EXPECT_EQ(items[1].kind, Kind::text);
  EXPECT_EQ(items[1].width, 6);
  EXPECT_TRUE(items[1].width_given);
  EXPECT_EQ(items[5].kind, Kind::real);
  EXPECT_EQ(items[5].width, 4);
  EXPECT_EQ(items[5].decimals, 1);
  EXPECT_EQ(items[6].kind, Kind::integer);
  EXPECT_EQ(items[6].repeat, 15);
  EXPECT_EQ(items[6].width, 4);
  EXPECT_EQ(items[7].kind, Kind::literal);
  EXPECT_EQ(items[7].literal, "it's");
  EXPECT_EQ(items[8].kind, Kind::slash);
  EXPECT_EQ(items[9].kind, Kind::text);
  // A bare "a" has no width of its own and takes the text at its full length, as the row
  // a_whole_text_with_blanks shows.
  EXPECT_FALSE(items[9].width_given);
}

TEST(Layout, RejectsMalformedText) {
  for (const char* text : {"", "i3", "(i3", "(i3))", "(i)", "(f8)", "(f8.)", "(i3 i4)", "('open)",
                           "(q3)", "((i3))", "(0i3)", "(i0)"}) {
    EXPECT_THROW(Layout{text}, std::invalid_argument) << text;
  }
}

}  // namespace
