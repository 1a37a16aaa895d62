// The prediction report.
#pragma once

#include <span>
#include <string>

#include "model/model.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel {

// Writes the report of `predictions` on `unit`: the four header lines, three
// lines per predicted promoter, then the known binding sites near each
// promoter. The records are formed side by side on the workers and written
// in order on the calling thread.
void writerep(int unit, const Model& model, const Sequence& sequence,
              const Predictions& predictions, Workers& workers);
void writerep(int unit, const Model& model, const Sequence& sequence,
              const Predictions& predictions);

namespace report_detail {
// Appends to `out` the record format_record(layout, values) forms. Layouts
// of literals, blanks, integer fields and text fields of a given width, one
// value of the field's kind for each field, are formed here without a string
// of their own; any other layout or value goes through format_record.
void append_record(std::string& out, const Layout& layout, std::span<const Value> values);
}  // namespace report_detail

}  // namespace quvel
