// Small helpers for the files and folders the tools make.
#ifndef SIM_PROCESS_FILES_H
#define SIM_PROCESS_FILES_H

#include <cstddef>
#include <string>

// Writes all `size` bytes to `fd`, again after a signal; false when `fd`
// takes no more (an error, or a write of nothing).
bool writeAll(int fd, const char* data, size_t size);

// A new folder of this process's own under $TMPDIR (/tmp without it), named
// `prefix` and six random characters; "" with the reason in errno when it
// cannot be made.
std::string makeTempFolder(const std::string& prefix);

#endif
