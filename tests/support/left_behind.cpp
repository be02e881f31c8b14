#include "left_behind.h"

#include <errno.h>

#include <optional>

namespace {

// Made before the first test, so before anything asks GLib for its temporary
// folder, and kept until the process ends: GLib would not take another one
// for a second round of --gtest_repeat.
std::optional<OwnTmpdir> tmpdir;
const std::string none;

class OwnTmpdirEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (!tmpdir) {
            tmpdir.emplace(program_invocation_short_name);
        }
        ASSERT_EQ(tmpdir->problem(), "");
    }
    // What a test did not clean up is left at the end of the round that ran it.
    void TearDown() override {
        EXPECT_EQ(tmpdir->left(), "") << "left in the suite's $TMPDIR " << tmpdir->path();
        tmpdir->clear();
    }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new OwnTmpdirEnvironment);

}  // namespace

const std::string& processTmpdir() {
    return tmpdir ? tmpdir->path() : none;
}
