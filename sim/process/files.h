// Small helpers for the files and folders the tools make.
#ifndef SIM_PROCESS_FILES_H
#define SIM_PROCESS_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// Moves `size` bytes with `io`, which moves some of them from offset `done`
// on and returns how many, as read(), write() and send() do; again after a
// signal (EINTR). False when io fails or moves nothing before all are moved.
bool moveAll(size_t size, const std::function<ssize_t(size_t done)>& io);

// Writes all `size` bytes to `fd`; false when `fd` takes no more (an error,
// or a write of nothing).
bool writeAll(int fd, const void* data, size_t size);
// Reads exactly `size` bytes from `fd`; false when it ends or fails first.
bool readFully(int fd, void* into, size_t size);

// A new folder of this process's own under $TMPDIR (/tmp without it), named
// `prefix` and six random characters; "" with the reason in errno when it
// cannot be made.
std::string makeTempFolder(const std::string& prefix);

#endif
