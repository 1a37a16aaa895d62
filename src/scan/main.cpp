/*
 * Passes the arguments to run, whose return value becomes the exit status.
 */
#include "scan/scan.h"

int main(int argc, char** argv) { return quvel::scan::run(argc, argv); }
