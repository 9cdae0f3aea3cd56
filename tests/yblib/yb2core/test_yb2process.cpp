#include "yb2core/yb2process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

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
