// moveAll, the loop under every read or write of a whole buffer: it goes on
// after a short move and after EINTR, and stops at a failure or a move of
// nothing. And the input a user names, read once: to its limit, and from a
// FIFO whose writer comes later.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "input_file.h"
#include "temp_folder.h"

namespace {

TEST(MoveAll, GoesOnAfterShortMovesAndSignalsAndStopsAtAFailureOrNothing) {
    const ssize_t kInterrupted = -2;  // -1 with errno EINTR
    struct Case {
        std::vector<ssize_t> moves;  // what each call returns
        bool all;
        std::vector<size_t> offsets;  // the offsets the calls are given
    } cases[] = {
        {{10}, true, {0}},
        {{3, kInterrupted, 4, 3}, true, {0, 3, 3, 7}},
        {{5, 0}, false, {0, 5}},
        {{5, -1}, false, {0, 5}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> offsets;
        const bool all = moveAll(10, [&](size_t done) -> ssize_t {
            const ssize_t moved = c.moves[offsets.size()];
            offsets.push_back(done);
            errno = moved == kInterrupted ? EINTR : EIO;
            return moved == kInterrupted ? -1 : moved;
        });
        EXPECT_EQ(all, c.all) << c.moves.size();
        EXPECT_EQ(offsets, c.offsets) << c.moves.size();
    }
}

// An input of exactly the limit is taken whole and one of a byte more is
// refused, from the file the user names and as handed on to the next start.
TEST(InputFile, TheLimitIsTakenAndOneByteMoreRefused) {
    const size_t limit = 1 << 20;
    const std::string tooLong = "longer than 1 MiB, the most a script may hold";
    TempFolder folder("input-file");
    ASSERT_FALSE(folder.path().empty());
    for (size_t size : {size_t{0}, limit - 1, limit, limit + 1}) {
        const std::string content(size, 's');
        const bool fits = size <= limit;
        std::string bytes;
        std::string error;
        EXPECT_EQ(readInputFile(folder.write("script.txt", content), limit, "script", bytes, error), fits) << size;
        EXPECT_EQ(error, fits ? "" : tooLong) << size;
        EXPECT_EQ(bytes.size(), fits ? size : 0) << size;

        InputHandover handover(content);
        ASSERT_EQ(handover.error(), "");
        bytes.clear();
        error.clear();
        EXPECT_EQ(takeHandedInput(limit, "script", bytes, error), fits) << size << ", handed on";
        EXPECT_EQ(error, fits ? "" : tooLong) << size << ", handed on";
        EXPECT_EQ(bytes.size(), fits ? size : 0) << size << ", handed on";
    }
}

// A FIFO opened before its writer is read once the writer comes, to the end
// of all it writes: the writer's delay only makes the read start first.
TEST(InputFile, AFifoIsReadWholeThoughItsWriterComesLater) {
    TempFolder folder("input-fifo");
    const std::string fifo = folder / "script.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess writer({"/bin/sh", "-c", "sleep 1; exec > \"$0\"; echo plug; sleep 0.2; echo 'wait \"x\"'", fifo});
    std::string bytes;
    std::string error;
    EXPECT_TRUE(readInputFile(fifo, 1 << 20, "script", bytes, error)) << error;
    EXPECT_EQ(bytes, "plug\nwait \"x\"\n");
    EXPECT_EQ(writer.waitExit(), 0);
}

}  // namespace
