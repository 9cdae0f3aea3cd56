// Callers of the package-list refresh at once share one run and its outcome.
// apt is not run: a stand-in for `script`, through which the refresh runs apt,
// comes first on PATH, counts its runs and holds each until the test lets go
// (10 s at most).
#include "helpers/rootedsettings.h"
#include "helpers/testengine.h"
#include "helpers/waitfor.h"

#include <QFile>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class StandInScript
{
public:
    StandInScript()
        : m_path(qgetenv("PATH"))
    {
        QFile script(m_dir.filePath(QStringLiteral("script")));
        if (!script.open(QIODevice::WriteOnly))
            return;
        const QByteArray dir = QFile::encodeName(m_dir.path());
        script.write("#!/bin/sh\n"
                     "echo run >> '" + dir + "/runs'\n"
                     "touch '" + dir + "/started'\n"
                     "i=0\n"
                     "while [ ! -e '" + dir + "/release' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done\n"
                     "echo 'E: The repository does not answer'\n"
                     "exit 100\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir + ':' + m_path);
    }
    ~StandInScript() { qputenv("PATH", m_path); }
    StandInScript(const StandInScript &) = delete;
    StandInScript &operator=(const StandInScript &) = delete;

    int runs() const
    {
        QFile file(m_dir.filePath(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    }
    bool started() const { return QFile::exists(m_dir.filePath(QStringLiteral("started"))); }
    void release() const
    {
        QFile file(m_dir.filePath(QStringLiteral("release")));
        file.open(QIODevice::WriteOnly);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
};

struct Outcome
{
    bool refreshed = true;
    QString error;
};

} // namespace

TEST(K6Refresh, CallersMeanwhileShareTheRunningRefresh)
{
    QTemporaryDir root;
    TestEngine engine;
    engine.setSettings(settingsRootedAt(root));
    engine.m_clearLists = false;
    StandInScript script;

    constexpr int callers = 4;
    std::vector<Outcome> outcomes(callers);
    std::vector<std::thread> threads;
    const auto call = [&engine, &outcomes](int i) {
        outcomes[size_t(i)].refreshed = engine.aptUpdate(&outcomes[size_t(i)].error);
    };
    threads.emplace_back(call, 0);
    EXPECT_TRUE(waitFor([&script] { return script.started(); }, 10));
    for (int i = 1; i < callers; ++i)
        threads.emplace_back(call, i);
    // Time for the later callers to come to the refresh, which is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    script.release();
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(script.runs(), 1);
    for (const Outcome &outcome : outcomes) {
        EXPECT_FALSE(outcome.refreshed);
        EXPECT_TRUE(outcome.error.contains(QStringLiteral("The repository does not answer")))
            << outcome.error.toStdString();
    }

    // A refresh asked for after that one ended runs anew.
    QString error;
    EXPECT_FALSE(engine.aptUpdate(&error));
    EXPECT_EQ(script.runs(), 2);
}
