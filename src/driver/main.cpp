/*
 * Calls start_up before MAIN, which ends the process without returning.
 */
#include "driver/driver.h"
#include "records/records.h"

int main(int argc, char** argv) {
  quvel::start_up();
  quvel::MAIN(argc, argv);
}
