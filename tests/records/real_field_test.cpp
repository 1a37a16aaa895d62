// Real fields convert exactly: the decimal value rounds to the nearest
// double, which rounds to the nearest float.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::ReadResult;
using quvel::Target;

constexpr int kUnit = 21;

// The plain oracle: rewrite the field as a C floating literal (implied
// decimal point placed by hand, exponent letter as 'e') and let strtod,
// which rounds correctly, give the double.
float oracle(const std::string& field, int decimals) {
  std::string s;
  for (char c : field) {
    if (c != ' ') s += c;
  }
  std::size_t i = 0;
  std::string sign;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++];
  std::string mantissa;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
    mantissa += s[i++];
  }
  std::string exponent = "0";
  if (i < s.size()) {
    if (std::strchr("EeDd", s[i]) != nullptr) ++i;
    exponent = s.substr(i);
  }
  if (mantissa.find('.') == std::string::npos) {
    while (static_cast<int>(mantissa.size()) < decimals) mantissa = "0" + mantissa;
    mantissa.insert(mantissa.size() - static_cast<std::size_t>(decimals), ".");
  }
  // The value of a zero mantissa is zero without a sign.
  if (mantissa.find_first_of("123456789") == std::string::npos) return 0.0f;
  const std::string literal = sign + "0" + mantissa + "e" + exponent;
  return static_cast<float>(std::strtod(literal.c_str(), nullptr));
}

float read_one(const std::string& path, const std::string& line, const std::string& layout_text) {
  records_test::write_file(path, line + "\n");
  float value = -1.0f;
  const Target target[] = {Target(value)};
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  EXPECT_EQ(quvel::read_record(kUnit, Layout(layout_text), target, false), ReadResult::ok);
  quvel::close_channel(kUnit);
  return value;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(RealField, KnownDecimalsRoundThroughDouble) {
  records_test::TempDir dir;
  const std::string path = dir.file("value");
  struct Row {
    const char* field;
    const char* layout;
    float expected;
  };
  const Row rows[] = {
      {"0.1", "(F8.4)", 0.1f},
      {"1", "(F8.4)", 0.0001f},
      {"3.4028234663852886e38", "(F30.0)", 3.4028234663852886e38f},
      // Just above the midpoint between 1 and the next float, but within
      // half a double step of it: the double is the midpoint itself, which
      // then rounds to even, down to 1. Rounding directly would go up.
      {"1.00000005960464477539062501", "(F40.0)", 1.0f},
      // Just above the largest float's upper midpoint: infinity.
      {"3.40282357e38", "(F30.0)", std::numeric_limits<float>::infinity()},
      {"-1.4e-45", "(F30.0)", -1.4e-45f},
      {"1e-46", "(F30.0)", 0.0f},
  };
  for (const Row& row : rows) {
    const float got = read_one(path, row.field, row.layout);
    EXPECT_EQ(bits(got), bits(row.expected)) << row.field << " read as " << got;
  }
}

TEST(RealField, RandomFieldsMatchOracle) {
  records_test::TempDir dir;
  const std::string path = dir.file("values");
  std::mt19937 random(2024);
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  struct Line {
    std::string field;
    int decimals;
  };
  std::vector<Line> lines;
  std::string content;
  for (int n = 0; n < 4000; ++n) {
    std::string field;
    if (pick(0, 2) == 0) field += pick(0, 1) ? '-' : '+';
    const int digits = pick(1, 19);
    const int point = pick(-1, digits);  // -1: no decimal point
    for (int i = 0; i < digits; ++i) {
      if (i == point) field += '.';
      field += static_cast<char>('0' + pick(0, 9));
    }
    if (point == digits) field += '.';
    switch (pick(0, 3)) {
      case 0:
        break;
      case 1:
        field += "EeDd"[pick(0, 3)];
        field += std::to_string(pick(-45, 45));
        break;
      case 2:
        field += pick(0, 1) ? "-" : "+";
        field += std::to_string(pick(0, 45));
        break;
      default:
        field += "E+" + std::to_string(pick(0, 9));
        break;
    }
    if (pick(0, 3) == 0)
      field.insert(static_cast<std::size_t>(pick(0, static_cast<int>(field.size()))), " ");
    field = std::string(static_cast<std::size_t>(pick(0, 3)), ' ') + field;
    field.resize(40, ' ');
    lines.push_back({field, pick(0, 6)});
    content += field + "\n";
  }
  records_test::write_file(path, content);
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  for (const Line& line : lines) {
    float value = -1.0f;
    const Target target[] = {Target(value)};
    const Layout layout("(F40." + std::to_string(line.decimals) + ")");
    ASSERT_EQ(quvel::read_record(kUnit, layout, target, false), ReadResult::ok);
    const float expected = oracle(line.field, line.decimals);
    ASSERT_EQ(bits(value), bits(expected)) << "field [" << line.field << "] F40." << line.decimals
                                           << " read " << value << " expected " << expected;
  }
  quvel::close_channel(kUnit);
}

}  // namespace
