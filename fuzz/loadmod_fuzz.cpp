// The whole model loader on arbitrary files. One input holds the three
// files, ldfb.zel, five.mat and bs.list in that order, separated by the byte
// 0xFF (a missing separator leaves the later files empty). Whatever the
// loader accepts must be a model the search and the report can run with.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "model/model.h"
#include "report/report.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::fuzz {
namespace {

// A fixed sequence of 700 letters in both cases with a few site-like runs.
const Sequence& test_sequence() {
  static const Sequence s = [] {
    std::string letters;
    uint32_t x = 12345;
    for (int i = 0; i < 700; ++i) {
      x = x * 1103515245u + 12345u;
      letters += "ACGTacgtAAAATTTT"[(x >> 16) & 15];
    }
    letters.replace(100, 8, "TATAATAA");
    letters.replace(300, 16, "AAAAAAAAAAAAAAAA");
    Sequence seq;
    append_letters(seq, letters);
    return seq;
  }();
  return s;
}

void check_model(const Model& m) {
  QUVEL_FUZZ_CHECK(m.ncoef >= 0 && m.ncoef <= 7);
  QUVEL_FUZZ_CHECK(m.cdf.size() == static_cast<std::size_t>(m.ncoef) + 1);
  for (float c : m.cdf) QUVEL_FUZZ_CHECK(std::isfinite(c));
  for (int k = 1; k <= kMatrices; ++k) QUVEL_FUZZ_CHECK(m.lm[k] >= 0 && m.lm[k] <= kMaxColumns);
  QUVEL_FUZZ_CHECK(m.lm[2] <= 10);
  for (const Site& s : m.sites) {
    QUVEL_FUZZ_CHECK(s.sname.size() == 6 && s.sseq.size() == 8);
    for (uint8_t code : s.scode) QUVEL_FUZZ_CHECK(code >= 1 && code <= 4);
  }
}

void check_predictions(const std::vector<Promoter>& p) {
  for (std::size_t a = 0; a < p.size(); ++a) {
    // The loader refuses models whose window values could overflow.
    QUVEL_FUZZ_CHECK(std::isfinite(p[a].value));
    for (std::size_t b = a + 1; b < p.size(); ++b) {
      QUVEL_FUZZ_CHECK(!(p[b].value > p[a].value));
      QUVEL_FUZZ_CHECK(std::abs(int64_t{p[a].idp} - p[b].idp) >= kMinDistance);
    }
  }
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  // The files live in memory: files on disk cost more than the loader.
  static const MemFile report_file(nullptr, 0);
  const DescriptorCheck descriptors;

  std::vector<std::unique_ptr<MemFile>> files;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int k = 0; k < 3; ++k) {
    std::string_view part = rest;
    const std::size_t cut = k < 2 ? rest.find('\xff') : std::string_view::npos;
    if (cut != std::string_view::npos) {
      part = rest.substr(0, cut);
      rest.remove_prefix(cut + 1);
    } else {
      rest = {};
    }
    files.push_back(
        std::make_unique<MemFile>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  }

  try {
    const Model model = loadmod([&files](int channel, int k) {
      open_channel(channel, files[static_cast<std::size_t>(k - 1)]->path(), OpenStatus::old);
    });
    check_closed({kModelChannel});
    check_model(model);

    const Sequence& sequence = test_sequence();
    const Predictions predictions = predict(model, model_tables(model), sequence, {}, one_thread());
    check_predictions(predictions.promoters);
    open_channel(kReportChannel, report_file.path(), OpenStatus::unknown);
    writerep(kReportChannel, model, sequence, predictions);
    close_channel(kReportChannel);
  } catch (const RunFailure& failure) {
    handle_failure(failure);
  }
  check_closed({kModelChannel, kReportChannel});
  files.clear();
  descriptors.verify();
  return 0;
}
