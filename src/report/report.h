// The prediction report.
#pragma once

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

}  // namespace quvel
