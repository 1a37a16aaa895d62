// The report formed on several threads against a direct writer that writes
// every record as it goes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "records/records.h"
#include "report/report.h"
#include "support/test_support.h"

namespace quvel {
namespace {

// Both writers use this unit in turn, so it is closed after each report before it is opened again.
constexpr int kUnit = 20;

// The report as a plain loop over the promoters, one write per record.
void direct_writerep(int unit, const Model& model, const Sequence& sequence,
                     const Profiles& profiles, const Occurrences& occurrences,
                     const std::vector<Candidate>& predictions) {
  // The layouts are Fortran formats: I7 is an integer right-aligned in seven columns, 9A1 nine
  // single characters, and a slash ends a line.
  const Layout title_line("(a)");
  const Layout length_line("(' Length of sequence-',I10)");
  const Layout threshold_line("(' Threshold for promoters -',F6.2)");
  const Layout count_line("(' Number of predicted promoters - ',I6)");
  const Layout promoter_line("(' Promoter Pos:',I7,' LDF-',F6.2)");
  const Layout box10_line("(' -10 box at pos.',I7,' ',9A1,' Score ',I5)");
  const Layout box35_line("(' -35 box at pos.',I7,' ',6A1,'    Score ',I5)");
  const Layout site_heading("(/,' Oligonucleotides from known TF binding sites:',/)");
  const Layout block_heading("(' For promoter at ',I6,':')");
  const Layout site_line("('     ',A6,':',2X,A8,' at position ',I7,' Score - ',I3)");
  const Layout no_site_line("(' No such sites for promoter at ',I6)");
  const Value title[] = {std::string_view(sequence.title)};
  write_record(unit, title_line, title);
  const Value length[] = {sequence.lseq};
  write_record(unit, length_line, length);
  const Value threshold[] = {kThreshold};
  write_record(unit, threshold_line, threshold);
  const Value count[] = {static_cast<int32_t>(predictions.size())};
  write_record(unit, count_line, count);
  // With no predictions the report ends after its four head lines, without the site heading.
  if (predictions.empty()) return;
  auto box = [&](const Layout& layout, BoxHit hit, int width, int room) {
    std::vector<Value> values = {hit.pos};
    std::string letters(room, ' ');
    // A box narrower than its room is filled up with blanks: width 6 in room 9 gives six letters
    // and three blanks. The layout takes one value per letter, so a missing one would move the
    // score into a letter's place.
    for (int j = 0; j < room && j < width; ++j) letters[j] = sequence.se[hit.pos + j];
    // The views point into `letters`, which must stay unchanged until the record is written.
    for (int j = 0; j < room; ++j) values.push_back(std::string_view(&letters[j], 1));
    values.push_back(hit.score);
    write_record(unit, layout, values);
  };
  for (const Candidate& p : predictions) {
    const Value head[] = {p.idp, p.dfn};
    write_record(unit, promoter_line, head);
    const PromoterBoxes boxes = promoter_boxes(profiles, p.idp);
    box(box10_line, boxes.box10, model.lm[1], 9);
    box(box35_line, boxes.box35, model.lm[2], 6);
  }
  write_record(unit, site_heading, {});
  // Sites need a second pass over the promoters, because all promoter and box lines come before
  // the site heading.
  for (const Candidate& p : predictions) {
    std::vector<Occurrence> near;
    for (const Occurrence& o : occurrences.all()) {
      // Both ends count: a promoter at 1000 takes sites starting from 940 to 1020, in the order of
      // occurrences.all().
      if (o.npos >= p.idp - 60 && o.npos <= p.idp + 20) near.push_back(o);
    }
    const Value position[] = {p.idp};
    if (near.empty()) {
      write_record(unit, no_site_line, position);
      continue;
    }
    write_record(unit, block_heading, position);
    for (const Occurrence& o : near) {
      // nns counts from 1, so site 1 is sites[0].
      const Site& site = model.sites[o.nns - 1];
      const Value line[] = {std::string_view(site.sname), std::string_view(site.sseq), o.npos,
                            site.sscore};
      write_record(unit, site_line, line);
    }
  }
}

TEST(Writerep, SameReportOnAnyNumberOfThreads) {
  const test_support::TempDir dir("quvel-writerep");
  const std::string path = dir.file("report");

  std::mt19937_64 rng(5);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Model model;
  model.lm = {0, 9, 6, 6, 6, 6};
  for (int k = 1; k <= 5; ++k) {
    for (int c = 1; c <= 4; ++c) {
      for (int j = 1; j <= kMaxColumns; ++j) model.wm[k][c][j] = pick(-999, 999);
    }
  }
  Sequence sequence;
  const int length = 300'000;
  sequence.lseq = length;
  sequence.title = std::string("random report test") + std::string(62, ' ');
  sequence.se.assign(length + 1 + kSequencePad, '\0');
  for (int p = 1; p <= length; ++p) sequence.se[p] = "ACGT"[pick(0, 3)];
  // Sites copied from the sequence, so that most promoters have some near.
  for (int s = 0; s < 300; ++s) {
    Site site;
    site.sname = "TF" + std::to_string(s % 7);
    site.sscore = pick(-99, 999);
    const int at = pick(1, length - 7);
    site.sseq = sequence.se.substr(at, 8);
    for (int m = 0; m < 8; ++m) site.scode[m] = sequence.code(at + m);
    model.sites.push_back(site);
  }
  // More predictions than one batch of the writer, with values that need
  // asterisks and signs.
  std::vector<Candidate> predictions;
  for (int k = 0; k < 9000; ++k) {
    predictions.push_back(
        {pick(61, length - 20), static_cast<float>(pick(-120000, 120000)) / 100.0f});
  }

  const SearchTables tables = search_tables(model, model_tables(model), sequence);
  open_channel(kUnit, path, OpenStatus::unknown);
  direct_writerep(kUnit, model, sequence, tables.profiles, tables.occurrences, predictions);
  close_channel(kUnit);
  const std::string want = test_support::read_file(path);
  ASSERT_GT(want.size(), 500'000u);

  for (int threads : {1, 2, 3, 8}) {
    Workers workers(threads);
    const Predictions table = describe(model, tables, predictions, SearchSettings{}, workers);
    open_channel(kUnit, path, OpenStatus::unknown);
    writerep(kUnit, model, sequence, table, workers);
    close_channel(kUnit);
    const std::string got = test_support::read_file(path);
    const auto [differs, _] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    ASSERT_TRUE(got == want) << threads << " threads: sizes " << got.size() << " and "
                             << want.size() << ", first difference at byte "
                             << differs - got.begin();
  }
}

}  // namespace
}  // namespace quvel
