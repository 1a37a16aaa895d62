#include "records/records.h"
#include "scan/scan.h"

int main(int argc, char** argv) {
  quvel::start_up();
  return quvel::scan::run(argc, argv);
}
