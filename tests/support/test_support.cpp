#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quvel::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take rights away from their files; the removal needs them back.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      // The iterator enters a directory only on the next increment, so rights added here come in
      // time for the descent.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so the check below also sees errors that show up only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_file_if_any(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // With no file open nothing is inserted; text goes into a failed state but str() still gives "".
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", because start then equals the size and
    // the loop ends.
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const std::vector<std::string> a = lines_of(actual), e = lines_of(expected);
  std::size_t i = 0;
  while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
  auto show = [](const std::vector<std::string>& lines, std::size_t i) {
    return i < lines.size() ? "\"" + lines[i].substr(0, 200) + "\"" : std::string("(no line)");
  };
  return ::testing::AssertionFailure()
         << actual.size() << " bytes, " << a.size() << " lines; expected " << expected.size()
         << " bytes, " << e.size() << " lines; line " << i + 1 << " is " << show(a, i)
         << ", expected " << show(e, i);
}

std::string test_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // isalnum is undefined for negative values other than EOF, hence the cast for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

}  // namespace quvel::test_support
