#pragma once

// Writing output files so that a failure is never silent and never costs the
// old content: a full disk or an unwritable folder leaves the previous file
// as it was and is reported.

#include <string>
#include <string_view>

namespace quellam {

// Replaces the file at `path` with `bytes`. The bytes go to a temporary file
// in the same folder, which is flushed to disk and then renamed over `path`,
// so `path` holds either its old content or all of the new. A symbolic link
// is followed (the link stays), and a path that names something other than a
// regular file (a device, a pipe) is written in place, since renaming over it
// would replace it. On failure the temporary file is removed, `reason` gets
// the system's error text and false is returned.
bool replace_file(const std::string& path, std::string_view bytes, std::string& reason);

}  // namespace quellam
