#include "helpers/fakepeer.h"
#include "helpers/rawrpcclient.h"
#include "helpers/serviceprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct CtlRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

CtlRun runCtl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(SYSRENEWCTL_BINARY), arguments);
    process.waitForFinished(30000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

} // namespace

TEST(Sysrenewctl, CallPrintsTheReplyAsIndentedJson)
{
    ServiceProcess service;
    ASSERT_TRUE(service.startWithConfig());
    const QJsonObject expected{
        {"err", 0}, {"results", QJsonObject{{"id", "R6EDIZOVAV"}, {"name", "sysrenew"}, {"version", "6.x"}}}};

    // Through --socket, and through "locallisten" of config.json in --etcdir.
    for (const QStringList &where : {QStringList{"--socket", service.socketPath()}, QStringList{"--etcdir", service.etcDir()}}) {
        const CtlRun run = runCtl(where + QStringList{"call", "agent_version"});
        EXPECT_EQ(run.status, 0) << run.err.constData();
        EXPECT_EQ(run.out, QJsonDocument(expected).toJson(QJsonDocument::Indented));
    }

    const CtlRun unknown = runCtl({"--socket", service.socketPath(), "call", "no_such_command"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(QJsonDocument::fromJson(unknown.out).object(), (QJsonObject{{"err", 9972}}));
    EXPECT_TRUE(unknown.err.contains("9972"));
}

TEST(Sysrenewctl, SendsParamsAsGiven)
{
    FakePeer peer([](int fd, const QByteArray &request) {
        // Echo the request object back so the test sees what the client framed.
        const QJsonObject received = QJsonDocument::fromJson(request.mid(16)).object();
        sendAll(fd, RawRpcClient::frame(QJsonObject{{"err", 0}, {"results", received}}));
    });
    const CtlRun run = runCtl({"--socket", QString::fromStdString(peer.path), "call", "installer_debinfo",
                               R"({"package": "bash", "n": 12})"});
    EXPECT_EQ(run.status, 0) << run.err.constData();
    EXPECT_EQ(QJsonDocument::fromJson(run.out).object().value("results"),
              (QJsonObject{{"cmd", "installer_debinfo"}, {"params", QJsonObject{{"package", "bash"}, {"n", 12}}}}));
}

TEST(Sysrenewctl, FailuresHaveDistinctStatusesAndMessages)
{
    QTemporaryDir dir;
    const QString nobody = dir.filePath("nobody.sock");
    const QString emptyEtc = dir.filePath("etc");
    QDir().mkpath(emptyEtc);
    FakePeer mute([](int, const QByteArray &) {});

    const struct
    {
        const char *name;
        QStringList arguments;
        int status;
        const char *message;
    } cases[] = {
        {"no command", {}, 2, "no command"},
        {"unknown subcommand", {"frobnicate"}, 2, "unknown command"},
        {"call without CMD", {"--socket", nobody, "call"}, 2, "CMD"},
        {"malformed PARAMS-JSON", {"--socket", nobody, "call", "x", "{\"package\":"}, 2, "not valid JSON"},
        {"PARAMS-JSON not an object", {"--socket", nobody, "call", "x", "[1]"}, 2, "must be a JSON object"},
        {"no socket configured", {"--etcdir", emptyEtc, "call", "agent_version"}, 2, "locallisten"},
        {"bad timeout", {"--timeout", "soon", "call", "x"}, 2, "--timeout"},
        {"nobody listening", {"--socket", nobody, "call", "agent_version"}, 3, "cannot connect"},
        {"no reply in time", {"--socket", QString::fromStdString(mute.path), "--timeout", "1", "call", "agent_version"}, 4,
         "no reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun run = runCtl(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.constData();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(Sysrenewctl, HelpExplainsCommandsOptionsAndStatuses)
{
    const CtlRun run = runCtl({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *word : {"call CMD [PARAMS-JSON]", "--socket", "--etcdir", "--timeout", "Exit status", "cannot connect"})
        EXPECT_TRUE(run.out.contains(word)) << word;
}
