// The nulls kept between runs: a null depends only on the model, the
// search's settings, the block length of gene regions and the GC class, so
// a class measured once serves every later run under the same key.
//
// One file per class in a folder. Each file holds the whole key it was
// measured under (the model files' bytes, the settings, the null's sampling
// and the program that measured it) and a checksum of everything before
// it; a file whose key or checksum does not match, or that does not parse
// exactly, is measured again and replaced. Files are written under a
// temporary name and renamed into place, so concurrent runs each see either
// a whole file or none, and the last writer wins with a null equal to the
// others'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scan/scan.h"
#include "scan/significance.h"

namespace quvel::scan {

class NullCache {
 public:
  // No cache: nothing is found, nothing is kept.
  NullCache() = default;
  // The nulls of the model in `model_dir` under these settings, kept in
  // `folder` (made when the first null is stored). No cache when a model
  // file cannot be read.
  NullCache(std::string folder, const std::string& model_dir, const ScanSettings& settings,
            int64_t region_windows);

  // The user's cache folder: $XDG_CACHE_HOME/quvel/null, else
  // $HOME/.cache/quvel/null (a relative or empty value is ignored, as the
  // XDG rules say); "" when neither is set.
  static std::string user_folder();

  bool enabled() const { return !folder_.empty(); }
  // The file of class `gc`.
  std::string path(int gc) const;

  // The null of class `gc` as kept, or nothing when there is no whole,
  // matching file for it.
  std::optional<NullCurve> load(int gc) const;
  // Keeps `curve`; a folder or file that cannot be written keeps nothing
  // and is no error (the null is then measured again by the next run).
  void store(const NullCurve& curve) const;

 private:
  std::string folder_;
  std::string stem_;  // the file names' start, from the model and the settings
  std::string key_;   // every input the null depends on, as bytes
};

}  // namespace quvel::scan
