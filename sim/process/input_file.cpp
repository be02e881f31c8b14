#include "input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files.h"

namespace {

const char kHandedInput[] = "SIM_HANDED_INPUT";

// Reads `fd` to its end, at most limit + 1 bytes: one byte past the limit
// tells a file at the limit from a longer one.
bool readAll(int fd, size_t limit, const std::string& what, std::string& bytes, std::string& error) {
    std::string content;
    char buffer[65536];
    while (content.size() <= limit) {
        ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit + 1 - content.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            bytes = std::move(content);
            return true;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    error = "longer than " + std::to_string(limit >> 20) + " MiB, the most a " + what + " may hold";
    return false;
}

}  // namespace

bool readInputFile(const std::string& path, size_t limit, const std::string& what, std::string& bytes,
                   std::string& error) {
    // A FIFO's open waits for a writer, and under umockdev-wrapper it waits
    // inside the preloaded open(), with every signal blocked: a Ctrl-C would
    // do nothing. Opened without waiting, the FIFO waits in poll() instead
    // (until a writer writes or closes it), and the tools read their input
    // before they block or catch a signal: a Ctrl-C or a SIGTERM ends the
    // wait as it ends any program.
    // "-" is standard input, read from where it stands; the other cases
    // (a FIFO's wait above all) are those of a file opened by its name.
    if (path == kStandardInput) {
        return readAll(STDIN_FILENO, limit, what, bytes, error);
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat info;
    bool read = fstat(fd, &info) == 0;
    if (read && S_ISFIFO(info.st_mode)) {
        pollfd wait{fd, POLLIN, 0};
        while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    read = read && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    if (!read) {
        error = std::strerror(errno);
    }
    read = read && readAll(fd, limit, what, bytes, error);
    close(fd);
    return read;
}

std::string handedInputSetting(int fd) {
    return std::string(kHandedInput) + "=" + std::to_string(fd);
}

int memoryFileOf(const std::string& bytes, std::string& error) {
    // Without MFD_CLOEXEC: the program that takes this process's place keeps it.
    int fd = memfd_create("handed-input", 0);
    if (fd >= 0 && writeAll(fd, bytes.data(), bytes.size()) && lseek(fd, 0, SEEK_SET) == 0) {
        return fd;
    }
    error = std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

InputHandover::InputHandover(const std::string& bytes) {
    fd_ = memoryFileOf(bytes, error_);
    if (fd_ < 0) {
        return;
    }
    setenv(kHandedInput, std::to_string(fd_).c_str(), 1);
}

InputHandover::~InputHandover() {
    unsetenv(kHandedInput);
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool takeHandedInput(size_t limit, const std::string& what, std::string& bytes, std::string& error) {
    const char* value = std::getenv(kHandedInput);
    if (value == nullptr) {
        return false;
    }
    const std::string setting = value;
    unsetenv(kHandedInput);
    char* end = nullptr;
    const long fd = std::strtol(setting.c_str(), &end, 10);
    if (setting.empty() || *end != '\0' || fd <= STDERR_FILENO || fd > 0x7fffffff ||
        fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        error = "the handed-on input is gone";
        return false;
    }
    bool read = readAll(static_cast<int>(fd), limit, what, bytes, error);
    close(static_cast<int>(fd));
    return read;
}
