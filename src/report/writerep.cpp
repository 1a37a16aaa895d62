#include <algorithm>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/report.h"

namespace quvel {

namespace {

// The records of items 0..count-1 of one section of the report, formed by
// form(i, out) and written in item order. On one thread they are formed
// straight into the channel's buffer; on more, side by side on the workers,
// a batch at a time, into a buffer per part, and written on this thread.
// Forming is pure; the writes, and their failures, come in the order and
// with the layouts of direct writes. bytes(i) is the size of item i's
// records, so that each part has its room at once.
template <class Bytes, class Form>
class ItemWriter {
 public:
  ItemWriter(int unit, Workers& workers, int64_t count, const Bytes& bytes, const Form& form)
      : unit_(unit), workers_(workers), count_(count), bytes_(bytes), form_(form) {}

  // Whether the items go straight into the channel's buffer (one thread).
  bool direct() const { return part_count(workers_, std::min(kBatch, count_), kMinPerPart) == 1; }

  // Readies the next batch of a section not written directly: its parts,
  // for form() to form on any thread (0 when no item is left).
  int next_batch() {
    batch_ = std::min(kBatch, count_ - first_);
    const int parts = batch_ > 0 ? part_count(workers_, batch_, kMinPerPart) : 0;
    formed_.resize(static_cast<std::size_t>(parts));
    return parts;
  }
  void form(int part) {
    FormedRecords& mine = formed_[static_cast<std::size_t>(part)];
    const auto parts = static_cast<int64_t>(formed_.size());
    mine.clear();
    const int64_t begin = first_ + batch_ * part / parts;
    const int64_t end = first_ + batch_ * (part + 1) / parts;
    std::size_t total = 0;
    for (int64_t i = begin; i < end; ++i) total += bytes_(i);
    mine.reserve(total);
    for (int64_t i = begin; i < end; ++i) form_(i, mine);
  }
  // Writes the batch formed.
  void write_batch() {
    for (const FormedRecords& part : formed_) write_formed(unit_, part);
    first_ += batch_;
    batch_ = 0;
  }

  // Forms and writes the items not written yet.
  void write_rest() {
    if (direct()) {
      DirectRecords out(unit_);
      for (int64_t i = first_; i < count_; ++i) form_(i, out);
      out.finish();
      first_ = count_;
      return;
    }
    while (const int parts = next_batch()) {
      workers_.run(parts, [this](int part) { form(part); });
      write_batch();
    }
  }

 private:
  static constexpr int64_t kBatch = 4096;  // items formed before they are written
  static constexpr int64_t kMinPerPart = 64;
  int unit_;
  Workers& workers_;
  int64_t count_;
  const Bytes& bytes_;
  const Form& form_;
  int64_t first_ = 0;  // the first item not written
  int64_t batch_ = 0;  // items of the batch readied
  std::vector<FormedRecords> formed_;
};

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
  const auto header = [&] {
    const Value title[] = {std::string_view(sequence.title)};
    write_record(unit, title_line, title);
    const Value length[] = {sequence.lseq};
    write_record(unit, length_line, length);
    const Value threshold[] = {predictions.settings.threshold};
    write_record(unit, threshold_line, threshold);
    const Value count[] = {static_cast<int32_t>(promoters.size())};
    write_record(unit, count_line, count);
  };
  if (promoters.empty()) return header();

  const auto npred = static_cast<int64_t>(promoters.size());
  const std::size_t promoter_bytes = promoter_line.size() + box10_line.size() + box35_line.size();
  const auto box_bytes = [&](int64_t) { return promoter_bytes; };
  const auto form_boxes = [&](int64_t i, auto& out) {
    const Promoter& promoter = promoters[i];
    char* head = out.add(promoter_line);
    promoter_line.integer(head, 0, promoter.idp);
    promoter_line.real(head, 1, promoter.value);
    box_line(out, box10_line, sequence, promoter.box10);
    box_line(out, box35_line, sequence, promoter.box35);
  };
  const auto site_bytes = [&](int64_t i) {
    const int64_t sites = promoters[i].site_count;
    return sites == 0 ? no_site_line.size()
                      : block_heading.size() + static_cast<std::size_t>(sites) * site_line.size();
  };
  const auto form_sites = [&](int64_t i, auto& out) {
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
  };
  ItemWriter boxes(unit, workers, npred, box_bytes, form_boxes);
  ItemWriter sites(unit, workers, npred, site_bytes, form_sites);
  if (boxes.direct()) {
    header();
    boxes.write_rest();
    write_record(unit, site_heading, {});
    sites.write_rest();
    return;
  }
  // The first batch of both sections is formed on the helpers while this
  // thread writes the header, whose first write cuts an earlier report: for
  // a long one that takes the kernel a while.
  const int box_parts = boxes.next_batch();
  const int site_parts = sites.next_batch();
  workers.run(
      box_parts + site_parts,
      [&](int part) { part < box_parts ? boxes.form(part) : sites.form(part - box_parts); },
      header);
  boxes.write_batch();
  boxes.write_rest();
  write_record(unit, site_heading, {});
  sites.write_batch();
  sites.write_rest();
}

}  // namespace quvel
