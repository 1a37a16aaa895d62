// Layout writes: the records of a layout and its values, and the writing
// rules of the field kinds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {

namespace {

// The decimals for which |value| * 10^d is exact in a double: a float has 24
// significant bits and 5^d at most 29 (10^d = 5^d * 2^d).
constexpr int kMaxExactDecimals = 12;
constexpr double kPowersOfTen[kMaxExactDecimals + 1] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                                        1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

// `text` (the digits, with the point) and its sign into the blank field.
void place_real(char* field, std::size_t width, std::string_view text, bool negative) {
  const std::size_t n = text.size() + (negative ? 1 : 0);
  if (n <= width) {
    if (negative) field[width - n] = '-';
    std::memcpy(field + (width - text.size()), text.data(), text.size());
  } else if (n - 1 == width && text[0] == '0') {
    // One column short: the leading zero gives way.
    if (negative) *field++ = '-';
    std::memcpy(field, text.data() + 1, text.size() - 1);
  } else {
    std::memset(field, '*', width);
  }
}

// Any value and any number of decimals, through to_chars (it rounds the
// exact binary value as "%#.*f" does) or, for infinities and NaNs, printf.
void put_real_by_library(char* field, std::size_t width, int decimals, float value) {
  const double v = value;  // exact
  bool negative = v < 0.0;
  const double magnitude = std::fabs(v);
  // A float has at most 39 digits before the point.
  char small[80];
  std::vector<char> large;
  char* buffer = small;
  std::size_t room = sizeof small;
  if (static_cast<std::size_t>(decimals) + 48 > room) {
    large.resize(static_cast<std::size_t>(decimals) + 48);
    buffer = large.data();
    room = large.size();
  }
  std::size_t size;
  if (std::isfinite(magnitude)) {
    size = static_cast<std::size_t>(
        std::to_chars(buffer, buffer + room, magnitude, std::chars_format::fixed, decimals).ptr -
        buffer);
    if (decimals == 0) buffer[size++] = '.';
  } else {
    size = static_cast<std::size_t>(std::snprintf(buffer, room, "%#.*f", decimals, magnitude));
  }
  const std::string_view text(buffer, size);
  // A negative value that rounds to zero is written without its sign.
  if (negative && std::isfinite(v) && text.find_first_of("123456789") == std::string_view::npos) {
    negative = false;
  }
  place_real(field, width, text, negative);
}

void append_text(std::string& out, const Layout::Item& item, std::string_view text) {
  if (!item.width_given) {
    out += text;
    return;
  }
  const auto w = static_cast<std::size_t>(item.width);
  const std::size_t at = out.size();
  out.append(w, ' ');
  field_rules::put_text(out.data() + at, w, text);
}

// A value of another kind than its field fills the field with asterisks.
void append_field(std::string& out, const Layout::Item& item, const Value& value) {
  using Kind = Layout::Item::Kind;
  if (item.kind == Kind::text && std::holds_alternative<std::string_view>(value)) {
    append_text(out, item, std::get<std::string_view>(value));
    return;
  }
  const std::size_t w = item.width_given ? static_cast<std::size_t>(item.width) : 1;
  const std::size_t at = out.size();
  if (item.kind == Kind::integer && std::holds_alternative<int32_t>(value)) {
    out.append(w, ' ');
    field_rules::put_integer(out.data() + at, w, std::get<int32_t>(value));
  } else if (item.kind == Kind::real && std::holds_alternative<float>(value)) {
    out.append(w, ' ');
    field_rules::put_real(out.data() + at, w, item.decimals, std::get<float>(value));
  } else {
    out.append(w, '*');
  }
}

}  // namespace

namespace field_rules {

void put_real(char* field, std::size_t width, int decimals, float value) {
  if (decimals > kMaxExactDecimals) return put_real_by_library(field, width, decimals, value);
  const double magnitude = std::fabs(static_cast<double>(value));
  const double scaled = magnitude * kPowersOfTen[decimals];  // exact
  // Past 2^53 (and for infinities and NaNs, which fail the test) the
  // integer part no longer fits the arithmetic below.
  if (!(scaled < 0x1p53)) return put_real_by_library(field, width, decimals, value);
  // Rounded to an integer, half to even, as the exact value is by "%.*f".
  const double whole = std::floor(scaled);
  const double fraction = scaled - whole;  // exact
  uint64_t units = static_cast<uint64_t>(whole);
  if (fraction > 0.5 || (fraction == 0.5 && (units & 1u) != 0)) ++units;
  // A negative value that rounds to zero is written without its sign.
  const bool negative = value < 0.0f && units != 0;
  char digits[32];  // 16 before the point, the point, 12 after
  char* const end = digits + sizeof digits;
  char* p = end;
  for (int d = 0; d < decimals; ++d) {
    *--p = static_cast<char>('0' + units % 10);
    units /= 10;
  }
  *--p = '.';
  do {
    *--p = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units != 0);
  place_real(field, width, std::string_view(p, static_cast<std::size_t>(end - p)), negative);
}

}  // namespace field_rules

std::string format_record(const Layout& layout, std::span<const Value> values) {
  using Kind = Layout::Item::Kind;
  std::string out;
  out.reserve(128);  // room for the usual record without regrowing
  std::size_t next = 0;
  for (;;) {
    bool took_value = false;
    for (const Layout::Item& item : layout.items()) {
      switch (item.kind) {
        case Kind::literal:
          out += item.literal;
          break;
        case Kind::skip:
          out.append(static_cast<std::size_t>(item.width), ' ');
          break;
        case Kind::slash:
          out.append(static_cast<std::size_t>(item.repeat), '\n');
          break;
        case Kind::integer:
        case Kind::real:
        case Kind::text:
          for (int r = 0; r < item.repeat; ++r) {
            if (next == values.size()) {
              out += '\n';
              return out;
            }
            append_field(out, item, values[next++]);
            took_value = true;
          }
          break;
      }
    }
    // Values left over start the layout again on a new record.
    if (next == values.size() || !took_value) break;
    out += '\n';
  }
  out += '\n';
  return out;
}

void write_record(int unit, const Layout& layout, std::span<const Value> values) {
  using namespace records_detail;
  note_operation(Direction::writing, unit);
  LayoutInProgress in_progress(layout.text());
  // Formed first: no allocation comes between the cut of a file at its
  // first write and the bytes that follow it.
  const std::string text = format_record(layout, values);
  Channel& c = writable_channel(unit);
  put_bytes(unit, c, text);
}

FixedLayout::FixedLayout(std::string_view text) : layout_(text) {
  using Kind = Layout::Item::Kind;
  for (const Layout::Item& item : layout_.items()) {
    const auto width = static_cast<std::size_t>(item.width);
    switch (item.kind) {
      case Kind::literal:
        line_ += item.literal;
        break;
      case Kind::skip:
        line_.append(width, ' ');
        break;
      case Kind::integer:
      case Kind::real:
      case Kind::text:
        if (!item.width_given) {
          throw std::invalid_argument("layout \"" + std::string(text) +
                                      "\": a text field without a width");
        }
        for (int r = 0; r < item.repeat; ++r) {
          fields_.push_back(Field{line_.size(), width, item.decimals, item.kind});
          line_.append(width, ' ');
        }
        break;
      case Kind::slash:
        throw std::invalid_argument("layout \"" + std::string(text) + "\": more than one line");
    }
  }
  line_ += '\n';
  for (std::size_t f = fields_.size(); f-- > 0;) {
    const Field& field = fields_[f];
    if (field.kind != Kind::text || field.width != 1) continue;
    const bool next_is_adjacent =
        f + 1 < fields_.size() && fields_[f + 1].column == field.column + 1;
    fields_[f].letters_in_a_row = 1 + (next_is_adjacent ? fields_[f + 1].letters_in_a_row : 0);
  }
  size_ = line_.size();
  line_.resize((size_ + kBlock - 1) / kBlock * kBlock, ' ');
}

void FormedRecords::grow(std::size_t size) {
  const std::size_t capacity = std::max({std::size_t{4096}, 2 * capacity_, size_ + size});
  auto text = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(text.get(), text_.get(), size_);
  text_ = std::move(text);
  capacity_ = capacity;
}

void FormedRecords::add(const Layout& layout, std::span<const Value> values) {
  const std::string records = format_record(layout, values);
  std::memcpy(room(layout, records.size()), records.data(), records.size());
}

void write_formed(int unit, const FormedRecords& records) {
  using namespace records_detail;
  if (records.runs_.empty()) return;
  note_operation(Direction::writing, unit);
  std::string_view rest = records.text();
  std::size_t at = 0;  // of `rest` in the text
  std::size_t run = 0;
  Channel* c;
  {
    LayoutInProgress in_progress(records.runs_[0].layout->text());
    c = &writable_channel(unit);
  }
  // A write of the records one by one flushes the full buffer in the
  // record that has the next byte, with that record's layout in progress.
  // Each piece here ends where the buffer is full, so that the only flush
  // comes at the start of the next piece.
  while (!rest.empty()) {
    const std::size_t waiting = c->out.load() == nullptr ? 0 : c->out_len.load();
    const std::size_t room =
        waiting < kOutputBufferSize ? kOutputBufferSize - waiting : kOutputBufferSize;
    const std::size_t n = std::min(room, rest.size());
    while (records.runs_[run].end <= at) ++run;
    LayoutInProgress in_progress(records.runs_[run].layout->text());
    put_bytes(unit, *c, rest.substr(0, n));
    rest.remove_prefix(n);
    at += n;
  }
}

void DirectRecords::start(const FixedLayout& layout) {
  using namespace records_detail;
  note_operation(Direction::writing, unit_);
  LayoutInProgress in_progress(layout.layout().text());
  Channel& c = writable_channel(unit_);
  put_bytes(unit_, c, {});  // gives the channel its buffer
  channel_ = &c;
  buffer_ = c.out.load();
  buffer_size_ = kOutputBufferSize;
  waiting_ = c.out_len.load();
}

void DirectRecords::commit() {
  using namespace records_detail;
  const std::size_t size = pending_->size();
  if (in_scratch_) {
    // Through the buffer, flushed where a write of its own would flush it.
    LayoutInProgress in_progress(pending_->layout().text());
    put_bytes(unit_, *channel_, std::string_view(scratch_.data(), size));
    waiting_ = channel_->out_len.load();
  } else {
    waiting_ += size;
    channel_->out_len.store(waiting_);  // after the bytes are in place
  }
  pending_ = nullptr;
}

char* DirectRecords::scratch(std::size_t size) {
  if (scratch_.size() < size) scratch_.resize(size);
  return scratch_.data();
}

}  // namespace quvel
