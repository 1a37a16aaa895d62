// The sequence reader, the search and the report on an arbitrary sequence
// file with a fixed small model. The report written must have the shape its
// predictions give it and end where its last line ends, however long the
// report of the input before was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "model/model.h"
#include "report/report.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"
#include "test_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  const Model& model = test_model();
  // One report file for the whole run, in memory: each input rewrites it.
  static const MemFile report_file(nullptr, 0);
  const DescriptorCheck descriptors;

  auto file = std::make_unique<MemFile>(data, size);
  int64_t expected_lines = -1;
  try {
    open_channel(kReportChannel, report_file.path(), OpenStatus::unknown);
    open_channel(kSequenceChannel, file->path(), OpenStatus::old);
    Workers one_thread;
    const Sequence sequence = readseq(kSequenceChannel, one_thread);
    QUVEL_FUZZ_CHECK(sequence.title.size() == 80);
    QUVEL_FUZZ_CHECK(sequence.lseq >= 0 && static_cast<std::size_t>(sequence.lseq) <= size);
    for (int32_t p = 1; p <= sequence.lseq; ++p) {
      QUVEL_FUZZ_CHECK(sequence.code(p) >= 1 && sequence.code(p) <= 4);
      QUVEL_FUZZ_CHECK(sequence.se[p] != ' ');
    }
    const Predictions table = predict(model, model_tables(model), sequence, {}, one_thread);
    const std::vector<Promoter>& predictions = table.promoters;
    const Occurrences occurrences = findocc(model, sequence);
    int64_t near = 0;
    for (std::size_t a = 0; a < predictions.size(); ++a) {
      const Promoter& p = predictions[a];
      QUVEL_FUZZ_CHECK(p.idp >= 61 && p.idp <= sequence.lseq - 19);
      QUVEL_FUZZ_CHECK(p.value >= kThreshold);
      for (std::size_t b = a + 1; b < predictions.size(); ++b) {
        QUVEL_FUZZ_CHECK(!(predictions[b].value > p.value));
        QUVEL_FUZZ_CHECK(std::abs(int64_t{p.idp} - predictions[b].idp) >= kMinDistance);
      }
      occurrences.for_each_in(p.idp - 60, p.idp + 20, [&near](const Occurrence&) { ++near; });
    }
    QUVEL_FUZZ_CHECK(static_cast<int64_t>(table.sites.size()) == near);
    expected_lines =
        predictions.empty() ? 4 : 7 + 4 * static_cast<int64_t>(predictions.size()) + near;
    writerep(kReportChannel, model, sequence, table);
    close_all_channels();
  } catch (const RunFailure& failure) {
    handle_failure(failure);
  }
  check_closed({kReportChannel, kSequenceChannel});
  file.reset();
  descriptors.verify();
  if (expected_lines >= 0) {
    const std::string report = report_file.contents();
    QUVEL_FUZZ_CHECK(!report.empty() && report.back() == '\n');
    QUVEL_FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') == expected_lines);
    QUVEL_FUZZ_CHECK(report.compare(80, 21, "\n Length of sequence-") == 0);
  }
  return 0;
}
