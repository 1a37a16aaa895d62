// Parsing of layout texts such as "(4X,A6,1X,A8,39X,F4.1)".
#include <cctype>
#include <stdexcept>
#include <string>

#include "records/records.h"

namespace quvel {

namespace {

// Turns a layout text into the flat list of items that a Layout holds. A single position moves
// forward through the text: parse handles the parentheses and separators, parse_item appends one
// item per call, and number reads counts and widths. A breach of the grammar throws
// std::invalid_argument with the column, so no Layout is built from a bad text.
class LayoutParser {
 public:
  explicit LayoutParser(std::string_view text) : text_(text) {}

  std::vector<Layout::Item> parse() {
    skip_blanks();
    expect('(');
    std::vector<Layout::Item> items;
    skip_blanks();
    // "()" is accepted and gives no items. This is tested only before the first item, so "(I4,)"
    // fails in parse_item.
    if (peek() == ')') {
      ++pos_;
      finish();
      return items;
    }
    for (;;) {
      parse_item(items);
      skip_blanks();
      const char c = peek();
      if (c == ')') {
        ++pos_;
        break;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      // A slash needs no comma on either side.
      if (c == '/' || items.back().kind == Layout::Item::Kind::slash) continue;
      // "(I4A2)" fails here at column 4, while "(I4/A2)" passes without commas.
      fail("',' or ')' expected");
    }
    finish();
    return items;
  }

 private:
  // The '\0' past the end matches no expected character, so callers need no bounds check of their
  // own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_blanks() {
    while (!at_end() && text_[pos_] == ' ') ++pos_;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("layout \"" + std::string(text_) + "\" at column " +
                                std::to_string(pos_ + 1) + ": " + what);
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  void finish() {
    skip_blanks();
    if (!at_end()) fail("text after the closing parenthesis");
  }

  // An unsigned number; blanks between its digits are ignored.
  bool number(int& value) {
    skip_blanks();
    // Without a digit, value stays as the caller set it; parse_item relies on this for its default
    // count of 1.
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    long v = 0;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ') {
        ++pos_;
        continue;
      }
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      v = v * 10 + (c - '0');
      // Tested after each digit, so a long run of digits stops early and the result fits a 32-bit
      // int.
      if (v > 1'000'000'000) fail("number too large");
      ++pos_;
    }
    value = static_cast<int>(v);
    return true;
  }

  int required_width() {
    int w = 0;
    if (!number(w)) fail("field width expected");
    if (w < 1) fail("field width must be at least 1");
    return w;
  }

  void parse_item(std::vector<Layout::Item>& items) {
    using Kind = Layout::Item::Kind;
    skip_blanks();
    Layout::Item item;
    if (peek() == '\'') {
      ++pos_;
      item.kind = Kind::literal;
      for (;;) {
        if (at_end()) fail("unterminated literal");
        const char c = text_[pos_++];
        if (c == '\'') {
          // 'IT''S' yields IT'S: a doubled apostrophe adds one character, a lone one ends the
          // literal.
          if (peek() != '\'') break;
          ++pos_;  // two apostrophes stand for one
        }
        item.literal += c;
      }
      items.push_back(std::move(item));
      return;
    }
    int count = 1;
    const bool has_count = number(count);
    skip_blanks();
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
    if (at_end()) fail("item expected");
    ++pos_;
    switch (letter) {
      case 'X':
        item.kind = Kind::skip;
        // The count becomes the width, not a repeat: "4X" is one item four columns wide.
        item.width = has_count ? count : 1;
        break;
      case '/':
        item.kind = Kind::slash;
        item.repeat = has_count ? count : 1;
        if (item.repeat < 1) fail("repeat count must be at least 1");
        break;
      case 'I':
        item.kind = Kind::integer;
        item.width = required_width();
        item.width_given = true;
        break;
      case 'F':
        item.kind = Kind::real;
        item.width = required_width();
        item.width_given = true;
        skip_blanks();
        expect('.');
        // Zero is allowed. read_real applies the decimals only when the field has no point: under
        // F4.1, "123" reads as 12.3.
        if (!number(item.decimals)) fail("number of decimals expected");
        break;
      case 'A':
        item.kind = Kind::text;
        // Without a width, read_text uses the length of its target.
        item.width_given = number(item.width);
        if (item.width_given && item.width < 1) fail("field width must be at least 1");
        break;
      default:
        // Steps back so that the reported column is that of the letter.
        --pos_;
        fail("unsupported item");
    }
    // Skips and slashes have already used their count. For the others it is the repeat: "3I4" is
    // one item with repeat 3 and width 4.
    if (item.kind != Kind::skip && item.kind != Kind::slash) {
      if (has_count && count < 1) fail("repeat count must be at least 1");
      item.repeat = count;
    }
    items.push_back(std::move(item));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The parser reads the argument, not text_, so the order of the members does not matter here.
Layout::Layout(std::string_view text) : text_(text), items_(LayoutParser(text).parse()) {}

}  // namespace quvel
