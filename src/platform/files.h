// Whole-file reading and the private, all-or-nothing file replacement used for the
// configuration file (which holds the worker's token in clear text).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quillon {

// The file's bytes; the error is the system's description of the failure.
Result<std::string> read_file(const std::string& path);

// Replaces the file at `path` with `data` without ever leaving a half-written file: the data
// goes to a new temporary file in the same folder, readable and writable by the owner only
// from the moment it is created (mode 0600), is flushed to the disk and then renamed over
// `path`. On failure the previous file is left as it was and the temporary file is removed.
// The error is the system's description of the failure. The folder must exist.
Status write_file_atomic(const std::string& path, std::string_view data);

}  // namespace quillon
