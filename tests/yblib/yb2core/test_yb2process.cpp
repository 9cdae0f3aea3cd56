#include "yb2core/yb2process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// The service runs with a raised limit of open files; the programs it starts
// must not inherit it.
TEST(YB2Process, ChildrenGetTheUsualLimitOfOpenFiles)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit raised = own;
    raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(own.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0) << "needs root to raise the hard limit";
    const YB2Process::Result result = YB2Process::run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -Sn")});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.trimmed(), "1024");
    raised.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(YB2Process::run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -Sn")}).output.trimmed(),
              "100");
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// A channel beside the standard ones: the child writes to descriptor 3, which
// the service opened close-on-exec so that no other child inherits it.
TEST(YB2Process, TheExtraDescriptorReachesTheChildAsThree)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    YB2Process::Options options;
    options.extraDescriptor = ends[1];
    const YB2Process::Result result =
        YB2Process::run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo aside >&3; echo out")}, options);
    ::close(ends[1]);
    EXPECT_TRUE(result.succeeded()) << result.error.constData();
    EXPECT_EQ(result.output, "out\n");
    char buffer[16] = {};
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer - 1), 6);
    EXPECT_STREQ(buffer, "aside\n");
    ::close(ends[0]);
}
