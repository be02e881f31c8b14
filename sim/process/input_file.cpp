#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno != EINTR) {
            return false;
        }
        done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
    return true;
}

}  // namespace

bool readInputFile(const std::string& path, size_t limit, const std::string& what, std::string& bytes,
                   std::string& error) {
    // A FIFO waits here for its writer; no signal is blocked or caught yet,
    // so a Ctrl-C or a SIGTERM ends the wait as it ends any program.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool read = readAll(fd, limit, what, bytes, error);
    close(fd);
    return read;
}

std::string handedInputSetting(int fd) {
    return std::string(kHandedInput) + "=" + std::to_string(fd);
}

int memoryFileOf(const std::string& bytes, std::string& error) {
    // Without MFD_CLOEXEC: the program that takes this process's place keeps it.
    int fd = memfd_create("handed-input", 0);
    if (fd >= 0 && writeAll(fd, bytes) && lseek(fd, 0, SEEK_SET) == 0) {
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
    const std::string setting = handedInputSetting(fd_);
    setenv(kHandedInput, setting.c_str() + setting.find('=') + 1, 1);
}

InputHandover::~InputHandover() {
    unsetenv(kHandedInput);
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool takeHandedInput(size_t limit, const std::string& what, std::string& bytes, std::string& error) {
    const char* setting = std::getenv(kHandedInput);
    if (setting == nullptr) {
        return false;
    }
    char* end = nullptr;
    const long fd = std::strtol(setting, &end, 10);
    unsetenv(kHandedInput);
    if (*end != '\0' || fd < 0 || fd > 0x7fffffff || fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        error = "the handed-on input is gone";
        return false;
    }
    bool read = readAll(static_cast<int>(fd), limit, what, bytes, error);
    close(static_cast<int>(fd));
    return read;
}
