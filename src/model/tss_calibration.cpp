#include "model/tss_calibration.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quvel {

namespace {

constexpr char kHeader[] = "curve\tvalue_from\tp_tss";

std::string file_in(const std::string& dir) {
  return dir.empty() || dir.back() == '/' ? dir + kTssCalibrationFileName
                                          : dir + "/" + kTssCalibrationFileName;
}

std::string shortest(float v) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, v);
  return std::string(text, result.ptr);
}

}  // namespace

double TssCalibration::p(const std::string& curve, float value) const {
  const std::vector<TssStep>& steps = curves.at(curve);
  const auto after = std::upper_bound(steps.begin(), steps.end(), value,
                                      [](float v, const TssStep& s) { return v < s.value_from; });
  return after == steps.begin() ? steps.front().p : (after - 1)->p;
}

std::string format_tss_calibration(const TssCalibration& calibration) {
  std::string out;
  for (const std::string& note : calibration.notes) out += "# " + note + "\n";
  out += std::string(kHeader) + "\n";
  for (const auto& [name, steps] : calibration.curves) {
    for (const TssStep& s : steps) {
      char p[32];
      std::snprintf(p, sizeof p, "%.6g", s.p);
      out += name + "\t" + shortest(s.value_from) + "\t" + p + "\n";
    }
  }
  return out;
}

std::optional<TssCalibration> read_tss_calibration(const std::string& model_dir) {
  const std::string path = file_in(model_dir);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  TssCalibration c;
  std::string line;
  int64_t number = 0;
  bool header = false;
  auto fail = [&](const std::string& what) -> std::runtime_error {
    return std::runtime_error(path + " line " + std::to_string(number) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!header && line.rfind("#", 0) == 0) {
      c.notes.push_back(line.substr(line.rfind("# ", 0) == 0 ? 2 : 1));
      continue;
    }
    if (!header) {
      if (line != kHeader) throw fail("the header '" + std::string(kHeader) + "' expected");
      header = true;
      continue;
    }
    std::istringstream fields(line);
    std::string name, value_text, p_text, extra;
    if (!std::getline(fields, name, '\t') || !std::getline(fields, value_text, '\t') ||
        !std::getline(fields, p_text, '\t') || std::getline(fields, extra, '\t') || name.empty()) {
      throw fail("three fields expected: curve, value_from, p_tss");
    }
    char* end = nullptr;
    const float value = std::strtof(value_text.c_str(), &end);
    if (value_text.empty() || *end != '\0' || !std::isfinite(value)) {
      throw fail("invalid value '" + value_text + "'");
    }
    const double p = std::strtod(p_text.c_str(), &end);
    if (p_text.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
      throw fail("invalid p_tss '" + p_text + "' (0 to 1 expected)");
    }
    std::vector<TssStep>& steps = c.curves[name];
    if (!steps.empty() && !(value > steps.back().value_from)) {
      throw fail("the steps of '" + name + "' do not ascend in value");
    }
    if (!steps.empty() && p < steps.back().p) throw fail("p_tss of '" + name + "' falls");
    steps.push_back({value, p});
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  if (!header) throw std::runtime_error(path + ": no header line");
  if (c.curves.empty()) throw std::runtime_error(path + ": no curve");
  return c;
}

void write_tss_calibration(const TssCalibration& calibration, const std::string& model_dir) {
  const std::string path = file_in(model_dir);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << format_tss_calibration(calibration);
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      throw std::runtime_error("cannot write " + temporary);
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

}  // namespace quvel
