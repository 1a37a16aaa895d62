#include <algorithm>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/report.h"

namespace quvel {

namespace {

// Forms the records of items 0..count-1 by form(i, out) and writes them in
// item order. On one thread they are formed straight into the channel's
// buffer; on more, side by side on the workers, a batch at a time, into a
// buffer per part, and written on this thread. Forming is pure; the writes,
// and their failures, come in the order and with the layouts of direct
// writes. bytes(i) is the size of item i's records, so that each part has
// its room at once.
template <class Bytes, class Form>
void write_items(int unit, Workers& workers, int64_t count, const Bytes& bytes, const Form& form) {
  constexpr int64_t kBatch = 4096;    // items formed before they are written
  constexpr int64_t kMinPerPart = 64;
  if (part_count(workers, std::min(kBatch, count), kMinPerPart) == 1) {
    DirectRecords out(unit);
    for (int64_t i = 0; i < count; ++i) form(i, out);
    out.finish();
    return;
  }
  std::vector<FormedRecords> formed;
  for (int64_t first = 0; first < count; first += kBatch) {
    const int64_t n = std::min(kBatch, count - first);
    const int parts = part_count(workers, n, kMinPerPart);
    formed.resize(static_cast<std::size_t>(parts));
    workers.run(parts, [&](int part) {
      FormedRecords& mine = formed[static_cast<std::size_t>(part)];
      mine.clear();
      const int64_t begin = first + n * part / parts;
      const int64_t end = first + n * (part + 1) / parts;
      std::size_t total = 0;
      for (int64_t i = begin; i < end; ++i) total += bytes(i);
      mine.reserve(total);
      for (int64_t i = begin; i < end; ++i) form(i, mine);
    });
    for (const FormedRecords& part : formed) write_formed(unit, part);
  }
}

// Fields: the position, a letter each, the score. The box lines have room
// for exactly 9 and 6 letters; a model with other box widths shows the first
// letters of its box, the rest blank as blank one-letter texts would be, so
// that the score keeps its columns.
template <class Records>
void box_line(Records& out, const FixedLayout& layout, const Sequence& sequence,
              const PromoterBox& box) {
  const std::size_t room = layout.fields() - 2;
  char* record = out.add(layout);
  layout.integer(record, 0, box.pos);
  const std::string_view letters = box_letters(sequence, box);
  layout.letters(record, 1, letters.substr(0, room));
  layout.integer(record, room + 1, box.score);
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
  static const FixedLayout promoter_line("(' Promoter Pos:',I7,' LDF-',F6.2)");
  static const FixedLayout box10_line("(' -10 box at pos.',I7,' ',9A1,' Score ',I5)");
  static const FixedLayout box35_line("(' -35 box at pos.',I7,' ',6A1,'    Score ',I5)");
  static const Layout site_heading("(/,' Oligonucleotides from known TF binding sites:',/)");
  static const FixedLayout block_heading("(' For promoter at ',I6,':')");
  static const FixedLayout site_line("('     ',A6,':',2X,A8,' at position ',I7,' Score - ',I3)");
  static const FixedLayout no_site_line("(' No such sites for promoter at ',I6)");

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
  const std::size_t promoter_bytes = promoter_line.size() + box10_line.size() + box35_line.size();
  write_items(unit, workers, npred, [&](int64_t) { return promoter_bytes; }, [&](int64_t i, auto& out) {
    const Promoter& promoter = promoters[i];
    char* head = out.add(promoter_line);
    promoter_line.integer(head, 0, promoter.idp);
    promoter_line.real(head, 1, promoter.value);
    box_line(out, box10_line, sequence, promoter.box10);
    box_line(out, box35_line, sequence, promoter.box35);
  });

  write_record(unit, site_heading, {});
  const auto site_bytes = [&](int64_t i) {
    const int64_t sites = promoters[i].site_count;
    return sites == 0 ? no_site_line.size()
                      : block_heading.size() + static_cast<std::size_t>(sites) * site_line.size();
  };
  write_items(unit, workers, npred, site_bytes, [&](int64_t i, auto& out) {
    const Promoter& promoter = promoters[i];
    if (promoter.site_count == 0) {
      no_site_line.integer(out.add(no_site_line), 0, promoter.idp);
      return;
    }
    block_heading.integer(out.add(block_heading), 0, promoter.idp);
    for (const NearbySite& near : predictions.sites_of(promoter)) {
      const Site& site = model.sites[near.entry - 1];
      char* line = out.add(site_line);
      site_line.text(line, 0, site.sname);
      site_line.text(line, 1, site.sseq);
      site_line.integer(line, 2, near.pos);
      site_line.integer(line, 3, site.sscore);
    }
  });
}

}  // namespace quvel
