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

namespace quvel::fuzz {
namespace {

// All five matrices in use, a constant that lets a good share of windows
// through, and sites of both letter cases and with letters outside ACGT.
constexpr const char* kLdfb =
    "  7\n"
    "  0.0200  0.0200  0.0010  0.0010  0.0010  0.0100  0.0100  3.5000\n"
    "  3\n"
    " 45    10\n"
    " 44     5\n"
    " 46     0\n"
    "  2\n"
    " 24     3\n"
    " 25     0\n"
    "  3\n"
    " 17     0\n"
    " 16    -5\n"
    " 18    -5\n";
constexpr const char* kFiveMat =
    "  9\n"
    "   0  10   0  10  10   0   0   0   0\n"
    "   0   0   0   0   0   0   0   0   0\n"
    "   0   0   0   0   0   0  10  10  10\n"
    "  10   0  10   0   0  10   0   0   0\n"
    "  6\n"
    "   0   0   0  10   0  10\n"
    "   0   0   0   0   0   0\n"
    "   0   0  10   0   0   0\n"
    "  10  10   0   0  10   0\n"
    "  3\n"
    "   5   0   5\n"
    "   0   5   0\n"
    "   0   0   0\n"
    "   5   5   5\n"
    "  4\n"
    "   1   2   3   4\n"
    "   4   3   2   1\n"
    "   0   0   0   0\n"
    "  -1  -2  -3  -4\n"
    "  2\n"
    "   3   0\n"
    "   0   3\n"
    "   1   1\n"
    "   0   0\n";
constexpr const char* kBsList =
    "    TATA   TATAATAA                                       2.0\n"
    "    POLYA  AAAAAAAA                                       1.5\n"
    "    MIXED  acgtNNNN                                      -3.5\n"
    "    GAGA   GAGAGAGA                                      99.9\n";

const Model& test_model() {
  static const Model model = [] {
    const std::string& dir = scratch_dir();
    write_whole_file(dir + "/ldfb.zel", kLdfb);
    write_whole_file(dir + "/five.mat", kFiveMat);
    write_whole_file(dir + "/bs.list", kBsList);
    return loadmod([&dir](int channel, int k) {
      static constexpr const char* names[3] = {"ldfb.zel", "five.mat", "bs.list"};
      open_channel(channel, dir + "/" + names[k - 1], OpenStatus::old);
    });
  }();
  return model;
}

std::string read_whole_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) violated("open report");
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) violated("read report");
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  const Model& model = test_model();
  const DescriptorCheck descriptors;
  const std::string report_path = scratch_dir() + "/report";

  auto file = std::make_unique<MemFile>(data, size);
  int64_t expected_lines = -1;
  try {
    open_channel(kReportChannel, report_path, OpenStatus::unknown);
    open_channel(kSequenceChannel, file->path(), OpenStatus::old);
    const Sequence sequence = readseq(kSequenceChannel);
    QUVEL_FUZZ_CHECK(sequence.title.size() == 80);
    QUVEL_FUZZ_CHECK(sequence.lseq >= 0 && static_cast<std::size_t>(sequence.lseq) <= size);
    for (int32_t p = 1; p <= sequence.lseq; ++p) {
      QUVEL_FUZZ_CHECK(sequence.seq[p] >= 1 && sequence.seq[p] <= 4);
      QUVEL_FUZZ_CHECK(sequence.se[p] != ' ');
    }
    const Predictions table = predict(model, sequence);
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
    expected_lines = predictions.empty() ? 4 : 7 + 4 * static_cast<int64_t>(predictions.size()) + near;
    writerep(kReportChannel, model, sequence, table);
    close_all_channels();
  } catch (const RunFailure& failure) {
    handle_failure(failure);
  }
  check_closed({kReportChannel, kSequenceChannel});
  file.reset();
  descriptors.verify();
  if (expected_lines >= 0) {
    const std::string report = read_whole_file(report_path);
    QUVEL_FUZZ_CHECK(!report.empty() && report.back() == '\n');
    QUVEL_FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') == expected_lines);
    QUVEL_FUZZ_CHECK(report.compare(80, 21, "\n Length of sequence-") == 0);
  }
  return 0;
}
