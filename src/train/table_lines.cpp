#include "train/table_lines.h"

#include <stdexcept>

namespace quvel {

bool read_table_line(std::istream& in, std::string& line, const std::string& path, int64_t number) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr || !in.good()) return false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    if (line.size() == kMaxTableLine) {
      throw std::runtime_error(path + " line " + std::to_string(number) + ": a line longer than " +
                               std::to_string(kMaxTableLine) +
                               " bytes (a table of tab-separated text expected)");
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace quvel
