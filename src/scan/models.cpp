// The models shipped with the programs, found by name.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "scan/scan.h"

namespace quvel::scan {

namespace {

namespace fs = std::filesystem;

bool holds_model(const fs::path& dir) {
  std::error_code error;
  return fs::is_regular_file(dir / "ldfb.zel", error) &&
         fs::is_regular_file(dir / "five.mat", error) &&
         fs::is_regular_file(dir / "bs.list", error);
}

// The folder of the default model: the installed one, else (a program run
// from its build tree) the source's.
fs::path model_root(const fs::path& installed) {
  if (holds_model(installed)) return installed;
#ifdef QUVEL_SCAN_SOURCE_MODEL_DIR
  if (holds_model(QUVEL_SCAN_SOURCE_MODEL_DIR)) return QUVEL_SCAN_SOURCE_MODEL_DIR;
#endif
  return installed;
}

}  // namespace

std::vector<ShippedModel> shipped_models() { return shipped_models(installed_model_dir()); }

std::vector<ShippedModel> shipped_models(const std::string& installed_dir) {
  const fs::path root = model_root(installed_dir);
  std::vector<ShippedModel> models;
  if (holds_model(root)) models.push_back({kDefaultModelName, root.string(), true});
  std::error_code error;
  std::vector<ShippedModel> named;
  for (fs::directory_iterator it(root / kShippedModelsFolder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path dir = it->path();
    if (holds_model(dir) && dir.filename() != kDefaultModelName)
      named.push_back({dir.filename().string(), dir.string(), false});
  }
  std::sort(named.begin(), named.end(),
            [](const ShippedModel& a, const ShippedModel& b) { return a.name < b.name; });
  models.insert(models.end(), named.begin(), named.end());
  return models;
}

std::string model_dir_of(const std::string& value) {
  std::error_code error;
  if (value.find('/') != std::string::npos || fs::is_directory(value, error)) return value;
  return shipped_model_dir(value, installed_model_dir());
}

std::string shipped_model_dir(const std::string& name, const std::string& installed_dir) {
  const std::string& value = name;
  std::string names;
  for (const ShippedModel& m : shipped_models(installed_dir)) {
    if (m.name == value) return m.dir;
    names += (names.empty() ? "" : ", ") + m.name;
  }
  throw ScanError("no model folder or shipped model named '" + value + "' (shipped: " +
                      (names.empty() ? std::string("none found") : names) + "; see --list-models)",
                  2);
}

std::string model_list_text() {
  std::string text;
  for (const ShippedModel& m : shipped_models())
    text += m.name + "\t" + m.dir + (m.is_default ? "\tdefault" : "") + "\n";
  return text;
}

}  // namespace quvel::scan
