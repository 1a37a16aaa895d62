// Lines of quvel-train's text inputs (the tables of promoters and sites, the
// maps of starts, the background's title), each at most kMaxTableLine bytes
// long, so that a file that never ends a line (/dev/zero, a binary file)
// stops the run with an error instead of filling the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace quvel {

// Far beyond any row of a table or a map.
inline constexpr std::size_t kMaxTableLine = std::size_t{1} << 20;

// The next line of `in` into `line`, without its line feed; false at the end
// of the input. A longer line than kMaxTableLine is a std::runtime_error
// "PATH line NUMBER: ..." (NUMBER: the line's 1-based number).
bool read_table_line(std::istream& in, std::string& line, const std::string& path, int64_t number);

}  // namespace quvel
