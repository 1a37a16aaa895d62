// quvel-scan's search as calls of a host program (the Python module): records
// held in memory are searched by the same phases, on the same threads, with
// the same significance as the program searches the records of a file, and
// the results come back as the program's own tables instead of text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/model.h"
#include "model/tss_calibration.h"
#include "scan/genes.h"
#include "scan/scan.h"
#include "scan/significance.h"

namespace quvel::scan {

// A model directory read as quvel-scan reads it (its messages on failure,
// ScanError), with the search's tables of the model and the nulls measured
// for it so far, kept for later searches (and, as quvel-scan keeps them,
// in the user's cache folder).
class LoadedModel {
 public:
  // Reads the model files; the records channels are process-wide, so no two
  // threads may read models at once.
  explicit LoadedModel(const std::string& dir);
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const std::string& dir() const { return dir_; }
  const Model& model() const { return model_; }
  const ModelTables& tables() const { return tables_; }
  // The model's calibration of p_tss, null where it has none.
  const TssCalibration* calibration() const { return calibration_ ? &*calibration_ : nullptr; }
  // The nulls of a setting of the search (and of the gene regions' length,
  // 0 for a whole scan); safe from several threads.
  Significance& significance(const ScanSettings& settings, int threads, int64_t region_windows);

 private:
  std::string dir_;
  Model model_;
  ModelTables tables_;
  std::optional<TssCalibration> calibration_;
  std::mutex mutex_;
  std::map<std::tuple<float, int32_t, int64_t>, std::unique_ptr<Significance>> nulls_;
};

// The options of a search, taken as quvel-scan takes them on its command
// line (its messages on wrong use, ScanError of status 2): the options that
// set the search (--strand, --threshold, --min-distance, --max-fp,
// --circular, --threads, --upstream, --downstream); no files.
Options library_options(const std::vector<std::string>& args);

// A record held in memory. Its letters are checked as quvel-scan's FASTA
// reader checks a record's sequence lines: ASCII letters, with white space
// skipped; anything else, and a record without letters, is a ScanError.
// They are the caller's text itself where it holds letters only (which must
// then outlive the record), else a copy without the white space.
struct MemoryRecord {
  std::string name;
  std::string_view text;  // the caller's, when not owned
  std::string storage;    // the letters, when owned
  bool owned = false;
  std::string_view letters() const { return owned ? std::string_view(storage) : text; }
};

// The record `name` of the letters of `text`: a ScanError for any character
// but letters and white space (with its offset in `text`) and for no
// letters at all.
MemoryRecord memory_record(std::string name, std::string_view text);

// The records of FASTA files as quvel-scan reads them (plain or gzip, "-"
// for standard input), a name met twice refused.
std::vector<MemoryRecord> read_fasta_records(const std::vector<std::string>& files);

// The predictions of each record (a RecordResult each, in the order given),
// as quvel-scan writes them: fp_per_10kb set, --max-fp applied, in output
// order, evalue counted over all the records as over one run of
// quvel-scan. Names must differ (ScanError).
std::vector<RecordResult> scan_records(LoadedModel& model, const std::vector<MemoryRecord>& records,
                                       const Options& options);

// Gene mode on one record: every gene's row in the order given, as
// quvel-scan's gene mode finds them, q_value over these genes.
std::vector<GenePromoter> scan_record_genes(LoadedModel& model, const MemoryRecord& record,
                                            const std::vector<const Gene*>& genes,
                                            const Options& options);

}  // namespace quvel::scan
