// moveAll, the loop under every read or write of a whole buffer: it goes on
// after a short move and after EINTR, and stops at a failure or a move of nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "files.h"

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

}  // namespace
