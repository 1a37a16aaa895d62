// Records formed ahead of their writes: a fixed layout's records against
// format_record, and their writes against direct layout writes, bytes and
// failure reports alike.
#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::FixedLayout;
using quvel::FormedRecords;
using quvel::Layout;
using quvel::Value;
using Kind = Layout::Item::Kind;

// A value for each field of `layout`, of the field's kind except now and
// then: wide and negative integers that overflow their fields, reals that
// need rounding, asterisks or a sign, texts shorter and longer than theirs.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : random_(seed) {
    for (int k = 0; k < 64; ++k)
      texts_.push_back(std::string(random_() % 11, static_cast<char>('a' + k % 26)));
  }

  std::vector<Value> of(const Layout& layout) {
    std::vector<Value> values;
    for (const Layout::Item& item : layout.items()) {
      if (item.kind == Kind::literal || item.kind == Kind::skip) continue;
      for (int r = 0; r < item.repeat; ++r) {
        const unsigned other = random_() % 40;  // now and then a value of another kind
        const Kind kind = other == 0   ? Kind::integer
                          : other == 1 ? Kind::real
                          : other == 2 ? Kind::text
                                       : item.kind;
        if (kind == Kind::integer) {
          values.push_back(integer());
        } else if (kind == Kind::real) {
          values.push_back(static_cast<float>(integer()) /
                           static_cast<float>(1 + random_() % 1000));
        } else {
          values.push_back(std::string_view(texts_[random_() % texts_.size()]));
        }
      }
    }
    return values;
  }

 private:
  int32_t integer() {
    switch (random_() % 4) {
      case 0:
        return static_cast<int32_t>(random_() % 10);
      case 1:
        return -static_cast<int32_t>(random_() % 100000);
      case 2:
        return static_cast<int32_t>(random_());
      default:
        return static_cast<int32_t>(random_() % 10000000);
    }
  }

  std::mt19937 random_;
  std::vector<std::string> texts_;
};

// Forms one record of `layout` from `values`, one per field, each by the
// call of the value's kind.
template <class Records>
void form(Records& out, const FixedLayout& layout, const std::vector<Value>& values) {
  char* record = out.add(layout);
  for (std::size_t f = 0; f < values.size(); ++f) {
    if (const auto* i = std::get_if<int32_t>(&values[f])) layout.integer(record, f, *i);
    if (const auto* x = std::get_if<float>(&values[f])) layout.real(record, f, *x);
    if (const auto* t = std::get_if<std::string_view>(&values[f])) layout.text(record, f, *t);
  }
}

const char* const kLayouts[] = {
    "(' Promoter Pos:',I7,' LDF-',F6.2)",
    "(' -10 box at pos.',I7,' ',9A1,' Score ',I5)",
    "('     ',A6,':',2X,A8,' at position ',I7,' Score - ',I3)",
    "(' For promoter at ',I6,':')",
    "(3X,F4.1,2I3,A4,F9.4,'''',F2.0)",
    "('no fields here')",
};

TEST(FixedLayout, RecordsAreThoseOfFormatRecord) {
  RandomValues random(29);
  for (const char* text : kLayouts) {
    const FixedLayout fixed(text);
    for (int round = 0; round < 3000; ++round) {
      const std::vector<Value> values = random.of(fixed.layout());
      ASSERT_EQ(values.size(), fixed.fields());
      FormedRecords out;
      form(out, fixed, values);
      ASSERT_EQ(out.text().size(), fixed.size());
      ASSERT_EQ(out.text(), quvel::format_record(fixed.layout(), values))
          << text << " round " << round;
    }
  }
}

// letters() writes what a text() call per field writes, whether its fields
// are one-column texts side by side or not.
TEST(FixedLayout, LettersAreOneLetterTexts) {
  const std::string_view letters = "ACGTACGTACGT";
  for (const char* text : {"(' -10 box at pos.',I7,' ',9A1,' Score ',I5)", "(A1,1X,A1,2A1,'|')",
                           "(A1,I1,A1,A2,A1)", "(3A1,1X,F4.1)"}) {
    const FixedLayout fixed(text);
    for (std::size_t first = 0; first < fixed.fields(); ++first) {
      for (std::size_t count = 0; first + count <= fixed.fields(); ++count) {
        FormedRecords by_letters;
        FormedRecords by_texts;
        fixed.letters(by_letters.add(fixed), first, letters.substr(0, count));
        char* record = by_texts.add(fixed);
        for (std::size_t j = 0; j < count; ++j) fixed.text(record, first + j, letters.substr(j, 1));
        ASSERT_EQ(by_letters.text(), by_texts.text())
            << text << " from field " << first << ", " << count;
      }
    }
  }
}

TEST(FixedLayout, RejectsLayoutsOfOtherShapes) {
  for (const char* text : {"(A)", "(I3,A)", "(I3,/,I4)", "(/)", "(i3"}) {
    EXPECT_THROW(FixedLayout{text}, std::invalid_argument) << text;
  }
}

// Records of alternating layouts and sizes, the fixed ones and one of
// another shape, written directly, formed ahead or formed in place.
struct Mixed {
  FixedLayout promoter{kLayouts[0]};
  FixedLayout box{kLayouts[1]};
  FixedLayout site{kLayouts[2]};
  Layout free{"(' Title:',A,/,I4)"};
  RandomValues random;  // holds the texts the values show
  std::vector<std::pair<const Layout*, std::vector<Value>>> records;

  Mixed(int count, unsigned seed) : random(seed) {
    const FixedLayout* fixed[] = {&promoter, &box, &site, &site};
    std::mt19937 pick(seed);
    for (int r = 0; r < count; ++r) {
      const unsigned which = pick() % 5;
      const Layout& layout = which == 4 ? free : fixed[which]->layout();
      records.emplace_back(&layout, which == 4
                                        ? std::vector<Value>{std::string_view("t"), int32_t{7}}
                                        : random.of(layout));
    }
  }
  // The fixed form of a record's layout, if it has one.
  const FixedLayout* fixed_for(const Layout* layout) const {
    return layout == &promoter.layout() ? &promoter
           : layout == &box.layout()    ? &box
           : layout == &site.layout()   ? &site
                                        : nullptr;
  }
  void formed(FormedRecords& out) const {
    for (const auto& [layout, values] : records) {
      const FixedLayout* fixed = fixed_for(layout);
      if (fixed != nullptr) {
        form(out, *fixed, values);
      } else {
        out.add(*layout, values);
      }
    }
  }
  // Straight into the channel's buffer; the free layout's records between
  // runs of them.
  void in_place(int unit) const {
    quvel::DirectRecords out(unit);
    for (const auto& [layout, values] : records) {
      const FixedLayout* fixed = fixed_for(layout);
      if (fixed != nullptr) {
        form(out, *fixed, values);
      } else {
        out.finish();
        quvel::write_record(unit, *layout, values);
      }
    }
    out.finish();
  }
  void direct(int unit) const {
    for (const auto& [layout, values] : records) quvel::write_record(unit, *layout, values);
  }
};

// The ways of writing the same records; the first is the reference.
enum class Way { direct, formed, in_place };
const Way kWays[] = {Way::direct, Way::formed, Way::in_place};

void write_by(Way way, const Mixed& mixed, const FormedRecords& formed) {
  switch (way) {
    case Way::direct:
      return mixed.direct(8);
    case Way::formed:
      quvel::write_formed(8, formed);
      return quvel::write_formed(8, FormedRecords());
    case Way::in_place:
      return mixed.in_place(8);
  }
}

// Several buffers' worth: the bytes, in order, after a line written before.
TEST(WriteFormed, WritesTheBytesOfDirectWrites) {
  records_test::TempDir dir;
  const Mixed mixed(9000, 3);
  FormedRecords formed;
  mixed.formed(formed);
  ASSERT_GT(formed.text().size(), 300'000u);
  std::string want;
  for (const Way way : kWays) {
    const std::string path = dir.file("report");
    records_test::FailureCapture no_failure;
    quvel::open_channel(8, path, quvel::OpenStatus::unknown);
    quvel::write_line(8, "first");
    write_by(way, mixed, formed);
    quvel::close_channel(8);
    EXPECT_EQ(no_failure.finish(), "");
    const std::string got = records_test::read_file(path);
    if (way == Way::direct) want = got;
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    EXPECT_TRUE(got == want) << "way " << static_cast<int>(way) << ": sizes " << got.size()
                             << " and " << want.size() << ", first difference at byte " << at
                             << " in "
                             << ::testing::PrintToString(
                                    got.substr(at - std::min<std::size_t>(at, 40), 80));
  }
}

// A write that fails when the full buffer is flushed is reported with the
// layout of the record that has the next byte, as a direct write reports it.
// The line written first moves the flush into records of each layout.
TEST(WriteFormed, FailsWithTheReportOfDirectWrites) {
  const Mixed mixed(3000, 11);
  FormedRecords formed;
  mixed.formed(formed);
  std::set<std::string> reports;
  for (int shift = 0; shift < 400; shift += 4) {
    const std::string first(static_cast<std::size_t>(shift), 'x');
    std::string want;
    for (const Way way : kWays) {
      const std::string report = records_test::failure_of([&] {
        quvel::open_channel(8, "/dev/full", quvel::OpenStatus::unknown);
        quvel::write_line(8, first);
        write_by(way, mixed, formed);
      });
      if (way == Way::direct) want = report;
      ASSERT_EQ(report, want) << "way " << static_cast<int>(way) << ", shift " << shift;
    }
    reports.insert(want);
  }
  // The flush met records of every layout.
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_NE(reports.begin()->find("last format: ("), std::string::npos) << *reports.begin();
}

}  // namespace
