// The fixed-column reader on arbitrary bytes: every layout the program reads
// with, with and without end_allowed, until the end of the file. A malformed
// field or an unexpected end must come back as a RunFailure, and the
// values stored must fit their fields.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace quvel::fuzz {
namespace {

enum class Shape { count, coefficients, table_entry, matrix_row, site, line };

struct Case {
  const char* text;
  Shape shape;
  int targets;  // for coefficients and matrix rows
};

// The target counts cover one field, a whole line, a second line and none.
constexpr Case kCases[] = {
    {"(i3)", Shape::count, 1},
    {"(8F8.4)", Shape::coefficients, 1},
    {"(8F8.4)", Shape::coefficients, 8},
    {"(8F8.4)", Shape::coefficients, 17},
    {"(8F8.4)", Shape::coefficients, 0},
    {"(i3,i6)", Shape::table_entry, 2},
    {"(15I4)", Shape::matrix_row, 9},
    {"(15I4)", Shape::matrix_row, 15},
    {"(15I4)", Shape::matrix_row, 0},
    {"(4X,A6,1X,A8,39X,F4.1)", Shape::site, 3},
    {"(a)", Shape::line, 1},
};

// Every layout read consumes at least one line or meets the end, so a file
// of n bytes takes at most n + 2 reads; more means the reader is stuck.
void read_to_end(const Layout& layout, const Case& c, bool end_allowed, std::size_t size) {
  int32_t a = 0, b = 0;
  std::vector<float> reals(static_cast<std::size_t>(c.targets));
  std::array<int32_t, 15> row{};
  char name[6], text[8], line[80];
  float score = 0.0f;
  std::vector<Target> targets;
  switch (c.shape) {
    case Shape::count:
      targets = {Target(a)};
      break;
    case Shape::coefficients:
      for (float& r : reals) targets.emplace_back(r);
      break;
    case Shape::table_entry:
      targets = {Target(a), Target(b)};
      break;
    case Shape::matrix_row:
      for (int i = 0; i < c.targets; ++i) targets.emplace_back(row[i]);
      break;
    case Shape::site:
      targets = {Target(name, sizeof name), Target(text, sizeof text), Target(score)};
      break;
    case Shape::line:
      targets = {Target(line, sizeof line)};
      break;
  }
  for (std::size_t reads = 0;; ++reads) {
    QUVEL_FUZZ_CHECK(reads <= size + 2);
    a = b = 0;
    row.fill(0);
    const ReadResult r = read_record(kModelChannel, layout, targets, end_allowed);
    // Blanks are ignored inside a field, so w columns give at most w
    // characters of sign and digits.
    switch (c.shape) {
      case Shape::count:
        QUVEL_FUZZ_CHECK(a >= -99 && a <= 999);
        break;
      case Shape::table_entry:
        QUVEL_FUZZ_CHECK(a >= -99 && a <= 999);
        QUVEL_FUZZ_CHECK(b >= -99999 && b <= 999999);
        break;
      case Shape::matrix_row:
        for (int32_t v : row) QUVEL_FUZZ_CHECK(v >= -999 && v <= 9999);
        break;
      default:
        break;
    }
    if (r == ReadResult::end_of_file) {
      QUVEL_FUZZ_CHECK(end_allowed);
      return;
    }
  }
}

void read_every_layout(const MemFile& file, const std::vector<Layout>& layouts, std::size_t size) {
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    for (const bool end_allowed : {false, true}) {
      try {
        open_channel(kModelChannel, file.path(), OpenStatus::old);
        read_to_end(layouts[i], kCases[i], end_allowed, size);
        close_channel(kModelChannel);
      } catch (const RunFailure& failure) {
        handle_failure(failure);
      }
      check_closed({kModelChannel});
    }
  }
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  static const std::vector<Layout> layouts = [] {
    std::vector<Layout> l;
    for (const Case& c : kCases) l.emplace_back(c.text);
    return l;
  }();
  const DescriptorCheck descriptors;

  {
    const MemFile file(data, size);
    read_every_layout(file, layouts, size);
  }
  descriptors.verify();
  return 0;
}
