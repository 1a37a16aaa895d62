// Layout reads over small files: field rules, short lines, line ends, the
// end of the file, and the failures of a read.
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::ReadResult;
using quvel::Target;
using records_test::TempDir;

// The expected failure reports spell out "unit 20", so a change here must be made in those strings
// too.
constexpr int kUnit = 20;
// An integer value that no row expects from a read, so finding it afterwards means the target was
// not stored. The real and character fills below work the same way: -7777 is exact in a float, and
// '#' occurs in no file content.
constexpr int32_t kUntouchedInt = -7777;
constexpr float kUntouchedReal = -7777.0f;
constexpr char kUntouchedChar = '#';

// Expected content of one target after the read.
using Expect = std::variant<int32_t, float, std::string>;

// Rows fill these fields by position, so a new field goes at the end or every row that reaches
// past it must change. Fields with defaults can be left off.
struct ReadCase {
  const char* name;
  // A std::string with its own length, because a row may hold a NUL byte: a_bytes_unchanged reads
  // back a tab, a NUL and two bytes above 0x7f.
  std::string content;
  const char* layout;
  std::vector<Expect> expect;  // also gives the kinds and text lengths
  // With false, running out of lines while a target still waits is a failure, which the failure
  // table covers. A read without targets at the end gives ok with false and end_of_file with true.
  bool end_allowed = false;
  ReadResult result = ReadResult::ok;
  // Set once after the open, so it governs the second read as well.
  bool strip_cr = false;
  // A second read "(a)" into 80 characters, with end allowed.
  std::optional<ReadResult> second_result = std::nullopt;
  // Left empty, the text of the second read is not compared, just its result.
  std::string second_text = "";
};

// Also cuts: resize drops whatever lies beyond n characters.
std::string pad(std::string s, std::size_t n, char fill = ' ') {
  s.resize(n, fill);
  return s;
}

// Values are compared as this text, which keeps a mismatch readable. Nine significant digits tell
// any two floats apart and %a shows the exact bits, so a negative zero prints as "-0" and would
// not match the 0.0f that a lone minus must give. The brackets make trailing blanks of a text
// visible.
std::string describe(const Expect& e) {
  if (std::holds_alternative<int32_t>(e)) return std::to_string(std::get<int32_t>(e));
  if (std::holds_alternative<float>(e)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g (%a)", std::get<float>(e), std::get<float>(e));
    return buf;
  }
  return "[" + std::get<std::string>(e) + "]";
}

const ReadCase kReadCases[] = {
    // Integer fields.
    {"i3_leading_blanks", "  5\n", "(i3)", {5}},
    {"i3_one_character_line", "5\n", "(i3)", {5}},
    {"i3_empty_line", "\n", "(i3)", {0}},
    {"i3_sign_alone", "  -\n", "(i3)", {0}},
    {"i3_negative", " -5\n", "(i3)", {-5}},
    {"i3_inner_blank_ignored", "1 2\n", "(i3)", {12}},
    {"i3_digit_beyond_field_dropped", "  -5\n", "(i3)", {0}},
    {"i3_i6_comma_ends_field", "1,2\n", "(i3,i6)", {1, 2}},
    {"i3_comma_first_gives_zero", ",5\n", "(i3,i3)", {0, 5}},
    {"i3_i6_both", " 12 34567\n", "(i3,i6)", {12, 34567}},
    {"i11_most_negative", "-2147483648\n", "(i11)", {INT32_MIN}},
    {"i4_field_ends_before_cr", "   5\r\n", "(i4)", {5}},
    {"15i4_fewer_targets",
     "   1   2   3   4   5   6   7   8   9  10  11\n",
     "(15I4)",
     {1, 2, 3, 4, 5, 6, 7, 8, 9},
     false,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    // Real fields.
    {"8f8_mixed_line",
     "  0.5000    5000   -1.25            12E1   1.5-2     1.5\n",
     "(8F8.4)",
     {0.5f, 0.5f, -1.25f, 0.0f, 0.012f, 0.015f, 1.5f, 0.0f}},
    {"f8_point_overrides_decimals", "1.23456\n", "(F8.4)", {1.23456f}},
    {"f8_implied_decimals", "   12345\n", "(F8.4)", {1.2345f}},
    {"f8_lone_minus", "   -    \n", "(F8.4)", {0.0f}},
    {"f8_lone_point", "    .   \n", "(F8.4)", {0.0f}},
    {"f8_exponent_letters",
     "1.5E+2,1.5d-1,25e1,-2.5D0\n",
     "(4F8.4)",
     {150.0f, 0.15f, 0.025f, -2.5f}},
    {"f8_blanks_inside", "+1 2.5 \n", "(F8.4)", {12.5f}},
    {"f8_comma_separated", "1.5,2.5\n", "(2F8.4)", {1.5f, 2.5f}},
    {"f8_sign_blank_digits", "-  3.25\n", "(F8.4)", {-3.25f}},
    {"f40_huge_exponent_is_infinite",
     "1e99999\n",
     "(F40.0)",
     {std::numeric_limits<float>::infinity()}},
    {"f40_tiny_exponent_is_zero", "1e-99999\n", "(F40.0)", {0.0f}},
    {"f90_seventy_one_significant_digits",
     "1" + std::string(70, '2') + "e-70\n",
     "(F90.0)",
     {1.2222222f}},
    // The ninth value comes from columns 1-8 of the next line.
    {"8f8_ninth_value_next_line",
     "     1.0     2.0     3.0     4.0     5.0     6.0     7.0     8.0\n     9.0   99.0\n",
     "(8F8.4)",
     {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f},
     false,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    // Text fields and skips: the binding-site layout.
    {"site_line_full",
     "    NAME01 ACGTACGT" + std::string(39, ' ') + " 4.5\n",
     "(4X,A6,1X,A8,39X,F4.1)",
     {std::string("NAME01"), std::string("ACGTACGT"), 4.5f}},
    {"site_score_implied_decimal",
     "    NAME01 ACGTACGT" + std::string(39, ' ') + "  45\n",
     "(4X,A6,1X,A8,39X,F4.1)",
     {std::string("NAME01"), std::string("ACGTACGT"), 4.5f}},
    {"site_score_one_digit",
     "    NAME01 ACGTACGT" + std::string(39, ' ') + "   5\n",
     "(4X,A6,1X,A8,39X,F4.1)",
     {std::string("NAME01"), std::string("ACGTACGT"), 0.5f}},
    {"site_short_line",
     "    AB\n",
     "(4X,A6,1X,A8,39X,F4.1)",
     {std::string("AB    "), std::string("        "), 0.0f},
     true},
    {"site_unterminated_short_line",
     "    AB",
     "(4X,A6,1X,A8,39X,F4.1)",
     {std::string("AB    "), std::string("        "), 0.0f},
     true,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    {"a_short_line_padded", "ACGT\n", "(a)", {pad("ACGT", 80)}, true},
    {"a_long_line_cut_next_read_next_line",
     std::string(100, 'x') + "\nNEXT\n",
     "(a)",
     {std::string(80, 'x')},
     true,
     ReadResult::ok,
     false,
     ReadResult::ok,
     "NEXT"},
    {"a_very_long_line",
     std::string(200000, 'g') + "\nTAIL\n",
     "(a)",
     {std::string(80, 'g')},
     true,
     ReadResult::ok,
     false,
     ReadResult::ok,
     "TAIL"},
    {"a_wider_field_keeps_last_columns", "abcdefgh\n", "(A6)", {std::string("cdef")}},
    {"a_narrower_field_pads", "abcdefgh\n", "(A2)", {std::string("ab  ")}},
    {"a_bytes_unchanged",
     std::string("\t\0\x80\xff", 4) + "\n",
     "(a)",
     {std::string("\t\0\x80\xff", 4)}},
    // Carriage returns: ordinary characters unless stripping is on.
    {"a_keeps_cr", "AB\r\n", "(a)", {std::string("AB\r ")}},
    {"a_strip_cr_before_lf",
     "AB\r\nCD\r\n",
     "(a)",
     {std::string("AB  ")},
     true,
     ReadResult::ok,
     true,
     ReadResult::ok,
     "CD"},
    {"i3_strip_cr_before_lf", "5\r\n", "(i3)", {5}, false, ReadResult::ok, true},
    {"skip_over_inner_cr_then_i1", "ab\rcd5\r\n", "(5X,I1)", {5}, false, ReadResult::ok, true},
    {"skip_stops_at_cr_before_lf", "ab\r\n7\n", "(5X,I1)", {0}, false, ReadResult::ok, true},
    {"a_strip_cr_inner_cr_kept",
     "A\rB\r\n",
     "(a)",
     {std::string("A\rB ")},
     true,
     ReadResult::ok,
     true},
    {"a_strip_cr_before_end_of_file",
     "AB\r",
     "(a)",
     {std::string("AB  ")},
     true,
     ReadResult::ok,
     true,
     ReadResult::end_of_file},
    // The end of the file.
    {"a_unterminated_last_line",
     "ACGT",
     "(a)",
     {pad("ACGT", 80)},
     true,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    {"a_unterminated_long_last_line",
     std::string(90, 'c'),
     "(a)",
     {std::string(80, 'c')},
     true,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    {"i3_unterminated_last_line",
     "  5",
     "(i3)",
     {5},
     false,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    {"a_empty_file", "", "(a)", {pad("", 80, kUntouchedChar)}, true, ReadResult::end_of_file},
    {"8f8_end_after_first_line_end_allowed",
     "     1.0     2.0     3.0     4.0     5.0     6.0     7.0     8.0\n",
     "(8F8.4)",
     {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, kUntouchedReal},
     true,
     ReadResult::end_of_file},
    // Without targets a read discards one line.
    {"no_targets_discards_line",
     "abc\nxyz\n",
     "(a)",
     {},
     false,
     ReadResult::ok,
     false,
     ReadResult::ok,
     "xyz"},
    {"no_targets_unterminated_line",
     "abc",
     "(a)",
     {},
     false,
     ReadResult::ok,
     false,
     ReadResult::end_of_file},
    {"no_targets_at_end", "", "(a)", {}, false, ReadResult::ok, false, ReadResult::end_of_file},
    {"no_targets_at_end_end_allowed", "", "(a)", {}, true, ReadResult::end_of_file},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ReadCase& row, std::ostream* os) { *os << row.name; }

class ReadRecordTable : public ::testing::TestWithParam<ReadCase> {};

// Builds one target per expected value, reads once, then compares every target, including those
// that must still hold their fill. The optional second read shows where the first one left the
// file.
TEST_P(ReadRecordTable, ReadsFields) {
  const ReadCase& row = GetParam();
  TempDir dir;
  const std::string path = dir.file("input");
  records_test::write_file(path, row.content);

  // Storage for the targets, with values that show which ones were stored.
  std::vector<int32_t> ints(row.expect.size(), kUntouchedInt);
  std::vector<float> reals(row.expect.size(), kUntouchedReal);
  // All three vectors get their full size before a target is made, with one slot per expected
  // value whatever its kind. Targets refer to the elements, so growing a vector later would leave
  // them dangling.
  std::vector<std::string> texts(row.expect.size());
  std::vector<Target> targets;
  for (std::size_t i = 0; i < row.expect.size(); ++i) {
    const Expect& e = row.expect[i];
    if (std::holds_alternative<int32_t>(e)) {
      targets.emplace_back(ints[i]);
    } else if (std::holds_alternative<float>(e)) {
      targets.emplace_back(reals[i]);
    } else {
      // The length of the expected text sets the length of the target, so "AB  " in a row asks for
      // a read into four characters.
      texts[i].assign(std::get<std::string>(e).size(), kUntouchedChar);
      targets.emplace_back(texts[i].data(), texts[i].size());
    }
  }

  // Created before the open, so that a failure in the open, a read or the close shows up in the
  // text checked last.
  records_test::FailureCapture no_failure;
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  if (row.strip_cr) quvel::set_strip_cr_before_lf(kUnit, true);
  const Layout layout(row.layout);
  // An EXPECT, not an ASSERT, so that after a wrong result the targets are still compared and the
  // unit is still closed.
  EXPECT_EQ(quvel::read_record(kUnit, layout, targets, row.end_allowed), row.result);
  for (std::size_t i = 0; i < row.expect.size(); ++i) {
    const Expect& e = row.expect[i];
    // Exactly one of the three tests below holds, so got ends up with the same alternative as e.
    Expect got;
    if (std::holds_alternative<int32_t>(e)) got = ints[i];
    if (std::holds_alternative<float>(e)) got = reals[i];
    if (std::holds_alternative<std::string>(e)) got = texts[i];
    EXPECT_EQ(describe(got), describe(e)) << "target " << i + 1;
  }
  // A read uses up whole lines: 15i4_fewer_targets leaves the fields 10 and 11 unread, yet the
  // next read meets the end of the file rather than those values.
  if (row.second_result) {
    std::string text(80, kUntouchedChar);
    const Target second[] = {Target(text.data(), text.size())};
    EXPECT_EQ(quvel::read_record(kUnit, Layout("(a)"), second, true), *row.second_result);
    if (!row.second_text.empty()) {
      EXPECT_EQ(text, pad(row.second_text, 80));
    }
  }
  // The next row opens the same unit number on another file.
  quvel::close_channel(kUnit);
  EXPECT_EQ(no_failure.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadRecordTable, ::testing::ValuesIn(kReadCases),
                         quvel::test_support::CaseName());

// The failures of a read: exact failure reports.
struct ReadFailureCase {
  const char* name;
  std::string content;
  const char* layout;
  int targets;             // integer targets for I layouts, reals for F
  int reads_before = 0;    // reads that succeed first
  const char* first_line;  // line 1 of the report
  int stored_before = -1;  // when >= 0: the targets stored before the failure
};

const ReadFailureCase kReadFailures[] = {
    {"i3_letter", "12a\n", "(i3)", 1, 0, "fmt: read unexpected character"},
    {"i3_cr_inside_field", "5\r\n", "(i3)", 1, 0, "fmt: read unexpected character"},
    {"i3_sign_after_digit", "1-2\n", "(i3)", 1, 0, "fmt: read unexpected character"},
    {"i3_tab", "\t5\n", "(i3)", 1, 0, "fmt: read unexpected character"},
    {"i12_overflow", "2147483648\n", "(i12)", 1, 0, "fmt: integer overflow"},
    {"f8_exponent_letter_without_digit", "1.5E    \n", "(F8.4)", 1, 0,
     "fmt: read unexpected character"},
    {"f8_exponent_sign_without_digit", "1.5-\n", "(F8.4)", 1, 0, "fmt: read unexpected character"},
    {"f8_second_point", "1.2.3\n", "(F8.4)", 1, 0, "fmt: read unexpected character"},
    {"f8_exponent_without_mantissa", "E5\n", "(F8.4)", 1, 0, "fmt: read unexpected character"},
    {"f8_cr_inside_field", "1.5\r\n", "(F8.4)", 1, 0, "fmt: read unexpected character"},
    {"f8_malformed_second_value", "     1.0    x2.0\n", "(8F8.4)", 2, 0,
     "fmt: read unexpected character", 1},
    {"i3_empty_file", "", "(i3)", 1, 0, "fmt: end of file", 0},
    {"i3_after_last_line", "5\n", "(i3)", 1, 1, "fmt: end of file"},
    {"i3_after_unterminated_last_line", "5", "(i3)", 1, 1, "read start: end of file"},
    {"8f8_ninth_value_missing",
     "     1.0     2.0     3.0     4.0     5.0     6.0     7.0     8.0\n", "(8F8.4)", 9, 0,
     "fmt: end of file", 8},
    {"8f8_ninth_value_missing_unterminated",
     "     1.0     2.0     3.0     4.0     5.0     6.0     7.0     8.0", "(8F8.4)", 9, 0,
     "fmt: end of file", 8},
};

void PrintTo(const ReadFailureCase& row, std::ostream* os) { *os << row.name; }

class ReadFailureTable : public ::testing::TestWithParam<ReadFailureCase> {};

// Runs the reads that must succeed, then the one that must fail, and compares the whole report
// rather than its first line alone.
TEST_P(ReadFailureTable, ReportsFailure) {
  const ReadFailureCase& row = GetParam();
  TempDir dir;
  const std::string path = dir.file("input");
  records_test::write_file(path, row.content);
  // Looks just at the character after the parenthesis: "(i12)" gives integers, while "(8F8.4)"
  // starts with a digit and gives reals. An integer row therefore can't begin with a repeat count.
  const bool integers = row.layout[1] == 'i' || row.layout[1] == 'I';
  std::vector<int32_t> ints(static_cast<std::size_t>(row.targets), kUntouchedInt);
  std::vector<float> reals(static_cast<std::size_t>(row.targets), kUntouchedReal);
  std::vector<Target> targets;
  for (int i = 0; i < row.targets; ++i) {
    if (integers) {
      targets.emplace_back(ints[static_cast<std::size_t>(i)]);
    } else {
      targets.emplace_back(reals[static_cast<std::size_t>(i)]);
    }
  }
  const Layout layout(row.layout);
  int status = 0;
  // The lambda captures by reference, and the targets are inspected after the failure to see what
  // had been stored by then.
  const std::string report = records_test::failure_of(
      [&] {
        quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
        for (int i = 0; i < row.reads_before; ++i) {
          EXPECT_EQ(quvel::read_record(kUnit, layout, targets, false), ReadResult::ok);
        }
        // Wipes what the earlier reads stored, so that the count below covers the failing read
        // alone. In i3_after_last_line the first read has already put 5 into the target.
        std::fill(ints.begin(), ints.end(), kUntouchedInt);
        std::fill(reals.begin(), reals.end(), kUntouchedReal);
        quvel::read_record(kUnit, layout, targets, false);
      },
      &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report, std::string(row.first_line) + "\napparent state: unit 20 named " + path +
                        "\nlast format: " + row.layout +
                        "\nlately reading sequential formatted external IO\n");
  // Counts stored targets without checking their values. For the malformed second value, 1.0 is
  // stored and the field "x2.0" is not, which gives 1; the empty file must give 0, so not even a
  // zero may be written.
  if (row.stored_before >= 0) {
    int stored = 0;
    for (int i = 0; i < row.targets; ++i) {
      const bool untouched = integers ? ints[static_cast<std::size_t>(i)] == kUntouchedInt
                                      : reals[static_cast<std::size_t>(i)] == kUntouchedReal;
      if (!untouched) ++stored;
    }
    EXPECT_EQ(stored, row.stored_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadFailureTable, ::testing::ValuesIn(kReadFailures),
                         quvel::test_support::CaseName());

// An operating-system read error is a failure, never the end of the file.
TEST(ReadRecord, DirectoryReadIsFailureWithSystemMessage) {
  // The open of a directory goes through and the first read fails, which is why the report begins
  // with "read:" and already names a format.
  TempDir dir;
  std::string text(80, ' ');
  const Target target[] = {Target(text.data(), text.size())};
  const std::string report = records_test::failure_of([&] {
    quvel::open_channel(kUnit, dir.path(), quvel::OpenStatus::old);
    // The end is allowed here on purpose: even so, the system's error must not come back as
    // end_of_file.
    quvel::read_record(kUnit, Layout("(a)"), target, true);
  });
  EXPECT_EQ(report, "read: Is a directory\napparent state: unit 20 named " + dir.path() +
                        "\nlast format: (a)\nlately reading sequential formatted external IO\n");
}

// The sequence reader's use: many short lines and a few long ones through
// "(a)", checked against the lines themselves.
TEST(ReadRecord, LinesThroughTextLayoutMatchFile) {
  TempDir dir;
  const std::string path = dir.file("lines");
  std::vector<std::string> lines;
  std::string content;
  // A fixed seed with unsigned arithmetic, which wraps by definition, gives the same lines on
  // every run.
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // About one line in seven has 70000 to 70999 characters, more than a 64 KiB buffer holds; the
    // rest have 0 to 119, so empty lines and lines around 80 columns both occur. The first step
    // gives seed 3554416254: (seed >> 8) % 7 is 1, so the line is short, with (seed >> 4) % 120 =
    // 55 characters.
    const std::size_t length = (seed >> 8) % 7 == 0 ? 70000 + seed % 1000 : (seed >> 4) % 120;
    std::string line(length, 'A');
    // Steps of 7 modulo 5 pass through all five characters in turn; the first line starts with a
    // carriage return, then C, T, A, G. Stripping stays off in this test, so a carriage return
    // must come back unchanged even right before the line feed.
    for (std::size_t j = 0; j < length; ++j) line[j] = "ACGT\r"[(seed + j * 7) % 5];
    lines.push_back(line);
    content += line + "\n";
  }
  records_test::write_file(path, content);
  records_test::FailureCapture no_failure;
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  // One buffer serves all reads, so a short line after a longer one also shows that the blanks
  // overwrite the old characters.
  std::string text(80, ' ');
  const Target target[] = {Target(text.data(), text.size())};
  const Layout layout("(a)");
  for (const std::string& line : lines) {
    // Stops at the first mismatch, since one line read wrongly would probably put all later ones
    // out of step.
    ASSERT_EQ(quvel::read_record(kUnit, layout, target, true), ReadResult::ok);
    ASSERT_EQ(text, pad(line.substr(0, 80), 80));
  }
  // Every line ended with a line feed, so after the last one no empty extra line may appear.
  EXPECT_EQ(quvel::read_record(kUnit, layout, target, true), ReadResult::end_of_file);
  quvel::close_channel(kUnit);
  EXPECT_EQ(no_failure.finish(), "");
}

}  // namespace
