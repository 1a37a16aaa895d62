// Whether an output would replace one of a run's inputs: the check every
// program makes on its outputs before it reads anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace quvel {

// The identity of the existing file that `path` names, links followed; none
// when it names nothing that exists.
std::optional<FileIdentity> path_file_identity(const std::string& path);

// The first of `inputs` that writing `output` would replace: the same name,
// or the same regular file by device and inode (through a symbolic or a
// hard link). nullptr when there is none. "-" (a standard stream) and empty
// names are no file and match nothing; neither does an output that is a
// device or a pipe, which is written through rather than replaced.
const std::string* input_replaced_by(const std::string& output,
                                     const std::vector<std::string>& inputs);

}  // namespace quvel
