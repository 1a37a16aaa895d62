// Loading the model from ldfb.zel, five.mat and bs.list.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/layouts.h"
#include "model/model.h"
#include "records/records.h"

namespace quvel {

namespace {

// The values of the model files are checked as soon as they are read, while
// channel 1 still names the file, so the report points at the culprit.
[[noreturn]] void model_failure(std::string_view reason) {
  runtime_failure("model", Reason::own(reason), kModelChannel);
}

// A window's discriminant is rounded to single precision once its terms are
// summed, so a model whose terms can add up to the largest single-precision
// value or beyond would score a window as infinite. The bound of the terms
// comes from the widths of the fields the features are made of, whatever
// the sequence: the terms of features 1 to 6 and the constant term (from
// ldfb.zel alone) may reach half the range, the known-site term (from the
// site scores of bs.list) the other half.
constexpr double kHalfDiscriminantRange = std::numeric_limits<float>::max() / 2.0;
// A weight is a four-column field (-999 to 9999); a box score sums at most
// kMaxColumns of them. A position-table value is a six-column field.
constexpr double kMaxBoxScore = kMaxColumns * 9999.0;
constexpr double kMaxTableValue = 999999.0;
// Largest magnitude of features 1 to 6: a box and its position-table entry,
// then the upstream, downstream and spacer scores (at least -10000), then
// the spacer-length table entry.
constexpr double kMaxFeature[6] = {kMaxBoxScore + kMaxTableValue,
                                   kMaxBoxScore + kMaxTableValue,
                                   kMaxBoxScore,
                                   kMaxBoxScore,
                                   kMaxBoxScore,
                                   kMaxTableValue};
// Known sites count when they start at one of this many positions of a
// window, and an entry of the list occurs at most once at each position.
constexpr double kSiteStartsInWindow = 72.0;
// The site term's feature is the 7th.
constexpr int32_t kSiteFeature = 7;

void check_coefficient_range(const Model& model) {
  double bound = std::fabs(static_cast<double>(model.cdf[model.ncoef]));
  for (int32_t k = 1; k <= std::min(model.ncoef, kSiteFeature - 1); ++k) {
    bound += std::fabs(static_cast<double>(model.cdf[k - 1])) * kMaxFeature[k - 1];
  }
  if (!(bound <= kHalfDiscriminantRange)) {
    model_failure("coefficients so large that a window's value can overflow");
  }
}

// Reads one three-column count. A file that ends here is a failure, and a negative value such as
// -99 can come back, so the callers test the range.
int32_t read_count() {
  int32_t value = 0;
  const Target target[] = {Target(value)};
  read_record(kModelChannel, model_layouts::count(), target, false);
  return value;
}

// Starts with every position unset and stores the listed ones, so a repeated index keeps its last
// value. A count of zero or less reads no entries.
void read_position_table(std::array<int32_t, kTableSize + 1>& table) {
  const int32_t entries = read_count();
  table.fill(kUnsetTableEntry);
  table[0] = 0;  // index 0 is no table position
  for (int32_t e = 0; e < entries; ++e) {
    int32_t index = 0, value = 0;
    const Target targets[] = {Target(index), Target(value)};
    read_record(kModelChannel, model_layouts::table_entry(), targets, false);
    // Tested before the store: a larger index would write past the array, and index 0 would
    // replace the fixed zero.
    if (index < 1 || index > kTableSize) model_failure("table index out of range");
    table[index] = value;
  }
}

void read_ldfb(Model& model) {
  model.ncoef = read_count();
  if (model.ncoef < 0 || model.ncoef > kMaxCoefficients) {
    model_failure("coefficient count out of range");
  }
  model.cdf.assign(model.ncoef + 1, 0.0f);
  std::vector<Target> targets;
  targets.reserve(model.cdf.size());
  for (float& c : model.cdf) targets.emplace_back(c);
  read_record(kModelChannel, model_layouts::coefficients(), targets, false);
  for (float c : model.cdf) {
    if (!std::isfinite(c)) model_failure("coefficient not finite");
  }
  check_coefficient_range(model);
  read_position_table(model.tb10);
  read_position_table(model.tb35);
  read_position_table(model.tbsp);
}

void read_five_mat(Model& model) {
  for (int k = 1; k <= kMatrices; ++k) {
    const int32_t columns = read_count();
    if (columns < 0 || columns > kMaxColumns || (k == 2 && columns > kMaxBox35Columns)) {
      model_failure("matrix width out of range");
    }
    model.lm[k] = columns;
    for (int r = 1; r <= 4; ++r) {
      std::array<Target, kMaxColumns> row{
          Target(model.wm[k][r][1]),  Target(model.wm[k][r][2]),  Target(model.wm[k][r][3]),
          Target(model.wm[k][r][4]),  Target(model.wm[k][r][5]),  Target(model.wm[k][r][6]),
          Target(model.wm[k][r][7]),  Target(model.wm[k][r][8]),  Target(model.wm[k][r][9]),
          Target(model.wm[k][r][10]), Target(model.wm[k][r][11]), Target(model.wm[k][r][12]),
          Target(model.wm[k][r][13]), Target(model.wm[k][r][14]), Target(model.wm[k][r][15])};
      read_record(kModelChannel, model_layouts::matrix_row(),
                  std::span<const Target>(row.data(), columns), false);
    }
  }
}

// sscore is 10 * score + 0.5 in double precision, cut toward zero; a value
// whose cut does not fit 32 bits (a 4-column field can hold 9E99) is refused.
int32_t site_score_tenths(float score) {
  const double tenths = 10.0 * static_cast<double>(score) + 0.5;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // cut goes toward zero: 2.0 gives 20.5 and then 20, while -3.5 gives -34.5 and then -34.
  if (!(tenths > -2147483649.0 && tenths < 2147483648.0)) {
    model_failure("site score out of range");
  }
  return static_cast<int32_t>(tenths);
}

void read_site_list(Model& model) {
  model.sites.clear();
  const double site_weight = model.ncoef >= kSiteFeature
                                 ? std::fabs(static_cast<double>(model.cdf[kSiteFeature - 1]))
                                 : 0.0;
  double site_scores = 0;  // the sum of the entries' score magnitudes, in tenths
  for (;;) {
    char name[kSiteNameLength], text[kSiteLength];
    std::fill(std::begin(name), std::end(name), ' ');
    std::fill(std::begin(text), std::end(text), ' ');
    float score = 0.0f;
    const Target targets[] = {Target(name, sizeof name), Target(text, sizeof text), Target(score)};
    if (read_record(kModelChannel, model_layouts::site(), targets, true) == ReadResult::end_of_file)
      break;
    Site site;
    site.sname.assign(name, sizeof name);
    site.sseq.assign(text, sizeof text);
    site.sscore = site_score_tenths(score);
    site_scores += std::fabs(static_cast<double>(site.sscore));
    if (!(site_weight * kSiteStartsInWindow * site_scores <= kHalfDiscriminantRange)) {
      model_failure(
          "site scores so large for their coefficient that a window's value can overflow");
    }
    for (int m = 0; m < kSiteLength; ++m)
      site.scode[m] = site_code(static_cast<unsigned char>(text[m]));
    model.sites.push_back(std::move(site));
  }
}

}  // namespace

uint8_t site_code(unsigned char c) {
  switch (c) {
    case 'A':
    case 'a':
      return 1;
    case 'C':
    case 'c':
      return 2;
    case 'G':
    case 'g':
      return 3;
    case 'T':
    case 't':
      return 4;
    default:
      return 2;
  }
}

// The caller's openf decides where each file comes from. All three use the same channel, so each
// is closed before the next is opened. A failure leaves by exception past the closes, and whoever
// catches it must close the channel.
Model loadmod(const OpenModelFile& openf) {
  Model model;

  openf(kModelChannel, kLdfbFile);
  read_ldfb(model);
  close_channel(kModelChannel);

  openf(kModelChannel, kFiveMatFile);
  read_five_mat(model);
  close_channel(kModelChannel);

  openf(kModelChannel, kSiteListFile);
  read_site_list(model);
  close_channel(kModelChannel);

  return model;
}

std::string model_file_path(const std::string& dir, int k) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += kModelFileNames[k];
  return path;
}

Model read_model(const std::string& dir) {
  return loadmod([&dir](int channel, int k) {
    open_channel(channel, model_file_path(dir, k), OpenStatus::old);
  });
}

std::string limits_problem(const Model& model) {
  if (model.ncoef < 0 || model.ncoef > kMaxCoefficients) {
    return "ldfb.zel has " + std::to_string(model.ncoef) + " coefficients (0 to " +
           std::to_string(kMaxCoefficients) + " expected)";
  }
  if (static_cast<int64_t>(model.cdf.size()) < model.ncoef + 1)
    return "ldfb.zel lacks coefficients";
  for (int k = 1; k <= kMatrices; ++k) {
    if (model.lm[k] < 0 || model.lm[k] > kMaxColumns) {
      return "five.mat matrix " + std::to_string(k) + " has " + std::to_string(model.lm[k]) +
             " columns (0 to " + std::to_string(kMaxColumns) + " expected)";
    }
  }
  if (model.lm[2] > kMaxBox35Columns) {
    return "five.mat: the -35 box matrix has more than " + std::to_string(kMaxBox35Columns) +
           " columns";
  }
  return "";
}

}  // namespace quvel
