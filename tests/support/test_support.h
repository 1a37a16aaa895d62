// What the tests of every room share: scratch directories, whole files
// written and read, texts compared line by line, and names for the rows of
// a table of cases.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quvel::test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it (read-only parts included) at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; std::runtime_error when it cannot be written.
void write_file(const std::string& path, const std::string& content);
// The whole file; std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
// The whole file, or "" when there is none (for files a test may catch
// before they are made).
std::string read_file_if_any(const std::string& path);
bool file_exists(const std::string& path);

// The lines of a text without their line feeds; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string& text);

// Equality of two long texts; on a difference, the first line that differs
// (EXPECT_EQ would print both texts whole).
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected);

// A test name from a case's `name`: every character other than a letter or
// a digit becomes '_'. CaseName names the rows of a table of cases for
// INSTANTIATE_TEST_SUITE_P by their `name` field.
std::string test_name(const std::string& name);
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return test_name(info.param.name);
  }
};

}  // namespace quvel::test_support
