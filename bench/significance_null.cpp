// The cost of quvel-scan's null alone: measure_null for the GC class of the
// records of a FASTA file, as a run with the same settings measures it.
// Usage: significance_null MODEL_DIR FASTA THREADS RUNS; prints the median
// wall time in seconds of measuring every class the file needs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "records/records.h"
#include "scan/scan.h"
#include "scan/significance.h"

using namespace quvel;
using namespace quvel::scan;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: significance_null MODEL_DIR FASTA THREADS RUNS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Model model = read_model(dir);
  std::set<int> classes;
  FastaReader reader(argv[2]);
  for (FastaRecord record; reader.next(record);) classes.insert(gc_class(record.letters));
  const int threads = std::atoi(argv[3]);
  const int runs = std::atoi(argv[4]);
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    Significance significance(model, model_tables(model), ScanSettings{}, threads);
    for (int gc : classes) significance.curve(gc);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.4f\n", seconds[seconds.size() / 2]);
  return 0;
}
