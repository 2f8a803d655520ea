/*
 * Lowers the soft limit to 64, raises it again and checks both limits; a guard restores the
 * original limits when the test ends.
 */
#include "platform/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform {
namespace {

// Puts the limit back as it was.
class LimitGuard {
  public:
    LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

  private:
    rlimit saved_{};
};

rlimit Current() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardLimit) {
    LimitGuard guard;
    const rlimit hard = guard.saved();
    // Lowering to 64 only leaves room to raise when the hard limit is above 64; otherwise
    // setrlimit could fail.
    if (hard.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = hard;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const core::util::Error err = RaiseDescriptorLimit();

    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Current().rlim_cur, hard.rlim_max);
    EXPECT_EQ(Current().rlim_max, hard.rlim_max) << "the hard limit is not ours to change";
    // Soft and hard now match, so this call takes the early return.
    EXPECT_FALSE(RaiseDescriptorLimit()) << "at the hard limit already";
}

}  // namespace
}  // namespace platform
