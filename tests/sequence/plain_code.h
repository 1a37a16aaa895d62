// The nucleotide code of a letter, written out case by case: the tests'
// own version of the reader's table.
#pragma once

#include <cstdint>

namespace quvel::sequence_test {

inline uint8_t plain_code(char c) {
  switch (c) {
    case 'A':
    case 'a':
      return 1;
    case 'C':
    case 'c':
      return 2;
    case 'G':
    case 'g':
    case 'R':
    case 'r':
      return 3;
    default:
      return 4;
  }
}

}  // namespace quvel::sequence_test
