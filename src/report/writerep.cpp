#include <algorithm>
#include <array>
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

// A record formed ahead of its write, with the layout it was formed by.
struct Formed {
  const Layout* layout;
  std::string text;
};

// Forms the records of items 0..count-1 by form(i, out) (appending to out)
// side by side on the workers, a batch at a time, and writes them in item
// order. Forming is pure; the writes, and their failures, stay on this
// thread and come in the order and with the layouts of direct writes.
template <class Form>
void write_items(int unit, Workers& workers, int64_t count, const Form& form) {
  constexpr int64_t kBatch = 4096;    // items formed before they are written
  constexpr int64_t kMinPerPart = 64;
  std::vector<std::vector<Formed>> formed;
  for (int64_t first = 0; first < count; first += kBatch) {
    const int64_t n = std::min(kBatch, count - first);
    const int parts = part_count(workers, n, kMinPerPart);
    formed.assign(static_cast<std::size_t>(parts), {});
    workers.run(parts, [&](int part) {
      std::vector<Formed> mine;
      for (int64_t i = first + n * part / parts; i < first + n * (part + 1) / parts; ++i) form(i, mine);
      formed[part] = std::move(mine);
    });
    for (const std::vector<Formed>& part : formed) {
      for (const Formed& record : part) write_formatted(unit, *record.layout, record.text);
    }
  }
}

template <int N>
Formed box_line(const Layout& layout, const Sequence& sequence, const PromoterBox& box) {
  std::array<char, N> letters;
  letters.fill(' ');
  const std::string_view text = box_letters(sequence, box);
  std::copy_n(text.begin(), std::min<std::size_t>(N, text.size()), letters.begin());
  std::array<Value, N + 2> values;
  values[0] = box.pos;
  for (int j = 0; j < N; ++j) values[j + 1] = std::string_view(&letters[j], 1);
  values[N + 1] = box.score;
  return {&layout, format_record(layout, values)};
}

}  // namespace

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
  write_items(unit, workers, npred, [&](int64_t i, std::vector<Formed>& out) {
    const Promoter& promoter = promoters[i];
    const Value head[] = {promoter.idp, promoter.value};
    out.push_back({&promoter_line, format_record(promoter_line, head)});
    out.push_back(box_line<kLetters10>(box10_line, sequence, promoter.box10));
    out.push_back(box_line<kLetters35>(box35_line, sequence, promoter.box35));
  });

  write_record(unit, site_heading, {});
  write_items(unit, workers, npred, [&](int64_t i, std::vector<Formed>& out) {
    const Promoter& promoter = promoters[i];
    const Value position[] = {promoter.idp};
    if (promoter.site_count == 0) {
      out.push_back({&no_site_line, format_record(no_site_line, position)});
      return;
    }
    out.push_back({&block_heading, format_record(block_heading, position)});
    for (const NearbySite& near : predictions.sites_of(promoter)) {
      const Site& site = model.sites[near.entry - 1];
      const Value line[] = {std::string_view(site.sname), std::string_view(site.sseq), near.pos,
                            site.sscore};
      out.push_back({&site_line, format_record(site_line, line)});
    }
  });
}

}  // namespace quvel
