// Puts a complete text document at a path the user named, without ever
// leaving a truncated document in place of a good one and without replacing
// what is not an ordinary file.
#pragma once

#include <string>

namespace velqo::sim::internal {

// Writes text to path:
//  - a missing path, or an existing regular file, gets a synced temporary file
//    beside it renamed over it, so readers see the old or the new document
//    whole; a replaced file keeps its permission bits, and a symbolic link to
//    a regular file keeps being a link while the file it names is replaced;
//  - an existing target that is not a regular file (a device, a FIFO, a
//    terminal, /dev/stdout and other /proc or /dev/fd links) is written in
//    place and never replaced;
//  - a directory, an empty path or a path with a NUL byte is refused.
// Throws std::system_error with the errno of the failure and a message naming
// the path; on failure nothing is left behind and the old document stays.
void write_document(const std::string& path, const std::string& text);

}  // namespace velqo::sim::internal
