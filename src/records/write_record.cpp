// Layout writes: the records of a layout and its values, and the writing
// rules of the field kinds.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {

namespace {

void append_integer(std::string& out, int width, int32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto n = static_cast<std::size_t>(end - digits);
  const auto w = static_cast<std::size_t>(width);
  if (n > w) {
    out.append(w, '*');
    return;
  }
  out.append(w - n, ' ');
  out.append(digits, n);
}

void append_real(std::string& out, int width, int decimals, float value) {
  const double v = value;  // exact
  bool negative = v < 0.0;
  const double magnitude = std::fabs(v);
  // The digits as "%#.*f" writes them (to_chars rounds the exact binary
  // value the same way); a float has at most 39 digits before the point.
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
  const std::size_t n = text.size() + (negative ? 1 : 0);
  const auto w = static_cast<std::size_t>(width);
  if (n <= w) {
    out.append(w - n, ' ');
    if (negative) out += '-';
    out += text;
  } else if (n - 1 == w && text[0] == '0') {
    // One column short: the leading zero gives way.
    if (negative) out += '-';
    out.append(text.substr(1));
  } else {
    out.append(w, '*');
  }
}

void append_text(std::string& out, const Layout::Item& item, std::string_view text) {
  if (!item.width_given) {
    out += text;
    return;
  }
  const auto w = static_cast<std::size_t>(item.width);
  if (w > text.size()) {
    out.append(w - text.size(), ' ');
    out += text;
  } else {
    out += text.substr(0, w);
  }
}

// A value of another kind than its field fills the field with asterisks.
void append_field(std::string& out, const Layout::Item& item, const Value& value) {
  using Kind = Layout::Item::Kind;
  if (item.kind == Kind::integer && std::holds_alternative<int32_t>(value)) {
    append_integer(out, item.width, std::get<int32_t>(value));
  } else if (item.kind == Kind::real && std::holds_alternative<float>(value)) {
    append_real(out, item.width, item.decimals, std::get<float>(value));
  } else if (item.kind == Kind::text && std::holds_alternative<std::string_view>(value)) {
    append_text(out, item, std::get<std::string_view>(value));
  } else {
    out.append(item.width_given ? static_cast<std::size_t>(item.width) : 1, '*');
  }
}

}  // namespace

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
  Channel& c = writable_channel(unit);
  put_bytes(unit, c, format_record(layout, values));
}

void write_formatted(int unit, const Layout& layout, std::string_view records) {
  using namespace records_detail;
  note_operation(Direction::writing, unit);
  LayoutInProgress in_progress(layout.text());
  Channel& c = writable_channel(unit);
  put_bytes(unit, c, records);
}

}  // namespace quvel
