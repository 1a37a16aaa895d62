// Coding a line's letters: the kernel the reader uses and the plain version
// it must equal (inside the sequence room and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quvel::sequence_detail {

// Writes the non-blank characters of letters[0..n) and their nucleotide
// codes to se and seq from index 0 and returns their count. se may be
// letters itself or lie before it (a line closed up where it was read):
// every byte is read before anything is written over it. Nothing past the
// count is written, so that lines coded side by side on several threads
// never write over each other.
std::size_t code_letters(const char* letters, std::size_t n, char* se, uint8_t* seq);

// The same, one character at a time: the version the kernel must equal.
std::size_t code_letters_plain(const char* letters, std::size_t n, char* se, uint8_t* seq);

// The number of non-blank characters of letters[0..n).
std::size_t count_letters(const char* letters, std::size_t n);

}  // namespace quvel::sequence_detail
