#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/report.h"

namespace quvel {

namespace {

// The box lines have room for exactly 9 and 6 letters; a model with other box
// widths shows the first letters of its box, padded with blanks, so that the
// score keeps its columns.
constexpr int kLetters10 = 9;
constexpr int kLetters35 = 6;

// Records formed ahead of their writes: each with the layout it was formed
// by and its place in `text`, which holds them one after another.
struct Formed {
  struct Record {
    const Layout* layout;
    std::size_t at;
    std::size_t size;
  };
  std::string text;
  std::vector<Record> records;

  void add(const Layout& layout, std::span<const Value> values) {
    const std::size_t at = text.size();
    report_detail::append_record(text, layout, values);
    records.push_back({&layout, at, text.size() - at});
  }
};

// Forms the records of items 0..count-1 by form(i, out) side by side on the
// workers, a batch at a time, and writes them in item order. Forming is
// pure; the writes, and their failures, stay on this thread and come in the
// order and with the layouts of direct writes.
template <class Form>
void write_items(int unit, Workers& workers, int64_t count, const Form& form) {
  constexpr int64_t kBatch = 4096;    // items formed before they are written
  constexpr int64_t kMinPerPart = 64;
  std::vector<Formed> formed;
  for (int64_t first = 0; first < count; first += kBatch) {
    const int64_t n = std::min(kBatch, count - first);
    const int parts = part_count(workers, n, kMinPerPart);
    formed.resize(static_cast<std::size_t>(parts));
    workers.run(parts, [&](int part) {
      Formed& mine = formed[static_cast<std::size_t>(part)];
      mine.text.clear();
      mine.records.clear();
      for (int64_t i = first + n * part / parts; i < first + n * (part + 1) / parts; ++i) form(i, mine);
    });
    for (const Formed& part : formed) {
      const std::string_view text(part.text);
      for (const Formed::Record& record : part.records) {
        write_formatted(unit, *record.layout, text.substr(record.at, record.size));
      }
    }
  }
}

template <int N>
void box_line(Formed& out, const Layout& layout, const Sequence& sequence, const PromoterBox& box) {
  std::array<char, N> letters;
  letters.fill(' ');
  const std::string_view text = box_letters(sequence, box);
  std::copy_n(text.begin(), std::min<std::size_t>(N, text.size()), letters.begin());
  std::array<Value, N + 2> values;
  values[0] = box.pos;
  for (int j = 0; j < N; ++j) values[j + 1] = std::string_view(&letters[j], 1);
  values[N + 1] = box.score;
  out.add(layout, values);
}

// The size of the record append_record forms itself from `layout` and
// `values` (every field is exactly as wide as its layout says), or 0 when
// it leaves the record to format_record.
std::size_t simple_record_size(const Layout& layout, std::span<const Value> values) {
  using Kind = Layout::Item::Kind;
  std::size_t next = 0;
  std::size_t size = 1;  // the line end
  for (const Layout::Item& item : layout.items()) {
    if (item.kind == Kind::literal) {
      size += item.literal.size();
      continue;
    }
    if (item.kind == Kind::skip) {
      size += static_cast<std::size_t>(item.width);
      continue;
    }
    if (item.kind != Kind::integer && !(item.kind == Kind::text && item.width_given)) return 0;
    for (int r = 0; r < item.repeat; ++r, ++next) {
      if (next == values.size()) return 0;
      const bool fits = item.kind == Kind::integer ? std::holds_alternative<int32_t>(values[next])
                                                   : std::holds_alternative<std::string_view>(values[next]);
      if (!fits) return 0;
      size += static_cast<std::size_t>(item.width);
    }
  }
  return next == values.size() && next > 0 ? size : 0;
}

}  // namespace

namespace report_detail {

void append_record(std::string& out, const Layout& layout, std::span<const Value> values) {
  using Kind = Layout::Item::Kind;
  const std::size_t size = simple_record_size(layout, values);
  if (size == 0) {
    out += format_record(layout, values);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  std::size_t next = 0;
  for (const Layout::Item& item : layout.items()) {
    const auto width = static_cast<std::size_t>(item.width);
    switch (item.kind) {
      case Kind::literal:
        p = std::copy(item.literal.begin(), item.literal.end(), p);
        break;
      case Kind::skip:
        p = std::fill_n(p, width, ' ');
        break;
      case Kind::integer:
        for (int r = 0; r < item.repeat; ++r) {
          char digits[16];
          char* end = std::to_chars(digits, digits + sizeof digits, std::get<int32_t>(values[next++])).ptr;
          const auto n = static_cast<std::size_t>(end - digits);
          if (n > width) {
            p = std::fill_n(p, width, '*');
          } else {
            p = std::fill_n(p, width - n, ' ');
            p = std::copy(digits, end, p);
          }
        }
        break;
      case Kind::text:
        for (int r = 0; r < item.repeat; ++r) {
          const std::string_view text = std::get<std::string_view>(values[next++]);
          if (width > text.size()) p = std::fill_n(p, width - text.size(), ' ');
          const std::string_view shown = text.substr(0, width);
          p = std::copy(shown.begin(), shown.end(), p);
        }
        break;
      default:
        break;  // not a simple record
    }
  }
  *p = '\n';
}

}  // namespace report_detail

void writerep(int unit, const Model& model, const Sequence& sequence,
              const Predictions& predictions) {
  Workers one;
  writerep(unit, model, sequence, predictions, one);
}

void writerep(int unit, const Model& model, const Sequence& sequence,
              const Predictions& predictions, Workers& workers) {
  static const Layout title_line("(a)");
  static const Layout length_line("(' Length of sequence-',I10)");
  static const Layout threshold_line("(' Threshold for promoters -',F6.2)");
  static const Layout count_line("(' Number of predicted promoters - ',I6)");
  static const Layout promoter_line("(' Promoter Pos:',I7,' LDF-',F6.2)");
  static const Layout box10_line("(' -10 box at pos.',I7,' ',9A1,' Score ',I5)");
  static const Layout box35_line("(' -35 box at pos.',I7,' ',6A1,'    Score ',I5)");
  static const Layout site_heading("(/,' Oligonucleotides from known TF binding sites:',/)");
  static const Layout block_heading("(' For promoter at ',I6,':')");
  static const Layout site_line("('     ',A6,':',2X,A8,' at position ',I7,' Score - ',I3)");
  static const Layout no_site_line("(' No such sites for promoter at ',I6)");

  const std::vector<Promoter>& promoters = predictions.promoters;
  const Value title[] = {std::string_view(sequence.title)};
  write_record(unit, title_line, title);
  const Value length[] = {sequence.lseq};
  write_record(unit, length_line, length);
  const Value threshold[] = {predictions.settings.threshold};
  write_record(unit, threshold_line, threshold);
  const Value count[] = {static_cast<int32_t>(promoters.size())};
  write_record(unit, count_line, count);
  if (promoters.empty()) return;

  const auto npred = static_cast<int64_t>(promoters.size());
  write_items(unit, workers, npred, [&](int64_t i, Formed& out) {
    const Promoter& promoter = promoters[i];
    const Value head[] = {promoter.idp, promoter.value};
    out.add(promoter_line, head);
    box_line<kLetters10>(out, box10_line, sequence, promoter.box10);
    box_line<kLetters35>(out, box35_line, sequence, promoter.box35);
  });

  write_record(unit, site_heading, {});
  write_items(unit, workers, npred, [&](int64_t i, Formed& out) {
    const Promoter& promoter = promoters[i];
    const Value position[] = {promoter.idp};
    if (promoter.site_count == 0) {
      out.add(no_site_line, position);
      return;
    }
    out.add(block_heading, position);
    for (const NearbySite& near : predictions.sites_of(promoter)) {
      const Site& site = model.sites[near.entry - 1];
      const Value line[] = {std::string_view(site.sname), std::string_view(site.sseq), near.pos,
                            site.sscore};
      out.add(site_line, line);
    }
  });
}

}  // namespace quvel
