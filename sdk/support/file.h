// Reading a small file whole, with the guards a configuration read needs.
#pragma once

#include <cstddef>
#include <string>

#include "sdk/support/error.h"

namespace orvane {

// Reads a whole regular file of at most `limit` bytes; "file does not exist"
// (ErrorKind::kNotExist) is told apart from other failures. Anything else at the
// path (a named pipe that would block, a device that never ends) is refused
// instead of read. A symbolic link is followed.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace orvane
