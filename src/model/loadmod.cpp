// Loading the model from ldfb.zel, five.mat and bs.list.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "records/records.h"

namespace quvel {

namespace {

constexpr int kLdfbFile = 1;
constexpr int kFiveMatFile = 2;
constexpr int kSiteListFile = 3;

constexpr int32_t kMaxCoefficients = 7;   // one weight per feature
constexpr int32_t kMaxBox35Columns = 10;  // the window scoring's room for the -35 box

const Layout& count_layout() {
  static const Layout layout("(i3)");
  return layout;
}

// The values of the model files are checked as soon as they are read, while
// channel 1 still names the file, so the report points at the culprit.
[[noreturn]] void model_failure(std::string_view reason) {
  runtime_failure("model", Reason::own(reason), kModelChannel);
}

int32_t read_count() {
  int32_t value = 0;
  const Target target[] = {Target(value)};
  read_record(kModelChannel, count_layout(), target, false);
  return value;
}

void read_position_table(std::array<int32_t, kTableSize + 1>& table) {
  static const Layout entry_layout("(i3,i6)");
  const int32_t entries = read_count();
  table.fill(kUnsetTableEntry);
  table[0] = 0;  // index 0 is no table position
  for (int32_t e = 0; e < entries; ++e) {
    int32_t index = 0, value = 0;
    const Target targets[] = {Target(index), Target(value)};
    read_record(kModelChannel, entry_layout, targets, false);
    if (index < 1 || index > kTableSize) model_failure("table index out of range");
    table[index] = value;
  }
}

void read_ldfb(Model& model) {
  static const Layout coefficient_layout("(8F8.4)");
  model.ncoef = read_count();
  if (model.ncoef < 0 || model.ncoef > kMaxCoefficients) {
    model_failure("coefficient count out of range");
  }
  model.cdf.assign(model.ncoef + 1, 0.0f);
  std::vector<Target> targets;
  targets.reserve(model.cdf.size());
  for (float& c : model.cdf) targets.emplace_back(c);
  read_record(kModelChannel, coefficient_layout, targets, false);
  for (float c : model.cdf) {
    if (!std::isfinite(c)) model_failure("coefficient not finite");
  }
  read_position_table(model.tb10);
  read_position_table(model.tb35);
  read_position_table(model.tbsp);
}

void read_five_mat(Model& model) {
  static const Layout row_layout("(15I4)");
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
      read_record(kModelChannel, row_layout, std::span<const Target>(row.data(), columns), false);
    }
  }
}

// sscore is 10 * score + 0.5 in double precision, cut toward zero; a value
// whose cut does not fit 32 bits (a 4-column field can hold 9E99) is refused.
int32_t site_score_tenths(float score) {
  const double tenths = 10.0 * static_cast<double>(score) + 0.5;
  if (!(tenths > -2147483649.0 && tenths < 2147483648.0)) {
    model_failure("site score out of range");
  }
  return static_cast<int32_t>(tenths);
}

void read_site_list(Model& model) {
  static const Layout site_layout("(4X,A6,1X,A8,39X,F4.1)");
  model.sites.clear();
  for (;;) {
    char name[6], text[8];
    std::fill(std::begin(name), std::end(name), ' ');
    std::fill(std::begin(text), std::end(text), ' ');
    float score = 0.0f;
    const Target targets[] = {Target(name, sizeof name), Target(text, sizeof text), Target(score)};
    if (read_record(kModelChannel, site_layout, targets, true) == ReadResult::end_of_file) break;
    Site site;
    site.sname.assign(name, sizeof name);
    site.sseq.assign(text, sizeof text);
    site.sscore = site_score_tenths(score);
    for (int m = 0; m < 8; ++m) site.scode[m] = site_code(static_cast<unsigned char>(text[m]));
    model.sites.push_back(std::move(site));
  }
}

}  // namespace

uint8_t site_code(unsigned char c) {
  switch (c) {
    case 'A': case 'a': return 1;
    case 'C': case 'c': return 2;
    case 'G': case 'g': return 3;
    case 'T': case 't': return 4;
    default: return 2;
  }
}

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

}  // namespace quvel
