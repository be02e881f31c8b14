/*
 * Repeats partial system calls until a whole buffer has moved, and makes temporary folders;
 * writeAll() and readFully() only supply the call that moveAll() loops over.
 */
#include "files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

bool moveAll(size_t size, const std::function<ssize_t(size_t done)>& io) {
    for (size_t done = 0; done < size;) {
        const ssize_t moved = io(done);
        // errno means something only after a negative result, so a zero from io ends the loop as a
        // failure.
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    return moveAll(size, [&](size_t done) { return write(fd, bytes + done, size - done); });
}

bool readFully(int fd, void* into, size_t size) {
    char* bytes = static_cast<char*>(into);
    return moveAll(size, [&](size_t done) { return read(fd, bytes + done, size - done); });
}

std::string makeTempFolder(const std::string& prefix) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp() overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) == nullptr ? "" : buffer.data();
}
