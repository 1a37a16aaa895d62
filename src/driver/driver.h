// Run control: the command line, the data directory and the order of the
// phases.
#pragma once

#include <string>
#include <string_view>

namespace quvel {

// The data directory: dir holds ZEL_DATA with a '/' after its last non-blank
// character; ldir counts the characters of the prefix, the '/' included
// (0 until the directory has been accepted).
struct DataDirectory {
  std::string dir;
  int ldir = 0;
};

// Opens model data file k (1 ldfb.zel, 2 five.mat, 3 bs.list) from the data
// directory on `channel`, status old. A failure throws a RunFailure.
void openf(const DataDirectory& data, int channel, int k);

// One message line on standard output: a blank, the text, a line feed.
void write_message(std::string_view text);

// The main program. Never returns: the run ends with its exit status, and a
// failure anywhere in it ends with its failure report and status 1.
[[noreturn]] void MAIN(int argc, char** argv);

}  // namespace quvel
