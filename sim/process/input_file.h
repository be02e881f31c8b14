// A file a user names as the input of a tool, a script or a capture: read
// once, whatever the file is (a pipe, a FIFO, /dev/stdin, a process
// substitution), and handed on to the tool started again in place of this
// process (under umockdev-wrapper, or in the guest), which must not read the
// file a second time: a pipe is empty by then, and a FIFO waits for a writer
// that has gone.
#ifndef SIM_INPUT_FILE_H
#define SIM_INPUT_FILE_H

#include <cstddef>
#include <string>

// The name that stands for standard input, as a user gives it.
constexpr char kStandardInput[] = "-";

// Reads all of `path` (kStandardInput: standard input) into `bytes`; false
// with the reason in `error`: the system's, or "longer than N MiB, the most
// a WHAT may hold" when it holds more than `limit` bytes (a device such as
// /dev/zero never ends).
bool readInputFile(const std::string& path, size_t limit, const std::string& what, std::string& bytes,
                   std::string& error);

// The environment setting ("NAME=FD") that hands on the bytes in file
// descriptor `fd` to the next start of the tool.
std::string handedInputSetting(int fd);

// A memory file holding `bytes`, its offset at the start, on a descriptor
// that programs this process execs inherit; -1 with the reason in `error`.
int memoryFileOf(const std::string& bytes, std::string& error);

// Bytes handed on to a program that this process execs: they lie in a
// memory file on a descriptor the program inherits, named in the
// environment by handedInputSetting(). When the exec does not happen the
// destructor takes both back, so that nothing started later inherits them.
class InputHandover {
public:
    explicit InputHandover(const std::string& bytes);
    ~InputHandover();
    InputHandover(const InputHandover&) = delete;
    InputHandover& operator=(const InputHandover&) = delete;

    // "" when the bytes are handed on, else the reason they cannot be.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// The bytes that the tool's start before this one handed on: true with them
// in `bytes`; false when none were handed on, or with the reason in `error`
// when they cannot be read. Either way the descriptor is closed and the
// setting gone from the environment, so that COMMAND inherits neither.
bool takeHandedInput(size_t limit, const std::string& what, std::string& bytes, std::string& error);

#endif
