#include "records/file_identity.h"

#include <sys/stat.h>

namespace quvel {

namespace {

bool is_stream(const std::string& name) { return name.empty() || name == "-"; }

}  // namespace

std::optional<FileIdentity> path_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

const std::string* input_replaced_by(const std::string& output,
                                     const std::vector<std::string>& inputs) {
  if (is_stream(output)) return nullptr;
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return nullptr;
  const FileIdentity target{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  for (const std::string& input : inputs) {
    if (is_stream(input)) continue;
    if (input == output) return &input;
    if (exists && path_file_identity(input) == target) return &input;
  }
  return nullptr;
}

}  // namespace quvel
