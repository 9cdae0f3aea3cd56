/*
 * Runs a service for a test and talks to it over its socket. The constructor and restart() start
 * the process and connect, then wait until it reports not busy; the outcome is left in started,
 * which a test should check before it sends requests. The requests made here go through call(),
 * which pairs one framed request with one reply on the shared connection, and results() adds the
 * check that err is 0.
 */
#include "servicesession.h"

#include "waitfor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

ServiceSession::ServiceSession(const QJsonObject &extra)
{
    QJsonObject config{{QStringLiteral("history"), historyFile()},
                       {QStringLiteral("cachedir"), process.etcDir() + QStringLiteral("/cache")}};
    for (auto member = extra.constBegin(); member != extra.constEnd(); ++member)
        config.insert(member.key(), member.value());
    started = process.startWithConfig(config) && connectWhenParked();
}

ServiceSession::~ServiceSession()
{
    // This body runs before the members are destroyed, so process can still be asked for its
    // output.
    if (::testing::Test::HasFailure())
        std::cout << "--- service output ---\n" << process.standardOutput().toStdString() << std::endl;
}

bool ServiceSession::restart()
{
    if (process.running())
        process.signal(SIGKILL);
    // The old process has to end first, or two services would share one configuration and one
    // socket path.
    process.waitForExit(10000);
    started = process.start({QStringLiteral("--etcdir"), process.etcDir()}) && connectWhenParked();
    return started;
}

bool ServiceSession::connectWhenParked()
{
    // Until its worker has parked the engine turns requests down, and a test
    // that asks for a pass at once would see none.
    return client.connectTo(process.socketPath().toStdString()) && waitFor([this] { return !busy(); }, 120);
}

QJsonObject ServiceSession::call(const QString &cmd, const QJsonValue &params)
{
    QJsonObject request{{QStringLiteral("cmd"), cmd}};
    if (!params.isUndefined())
        request.insert(QStringLiteral("params"), params);
    QJsonObject reply;
    EXPECT_TRUE(client.sendBytes(RawRpcClient::frame(request)));
    EXPECT_TRUE(client.readReply(&reply, 120000)) << cmd.toStdString();
    return reply;
}

QJsonObject ServiceSession::results(const QString &cmd, const QJsonValue &params)
{
    const QJsonObject reply = call(cmd, params);
    EXPECT_EQ(reply.value(QStringLiteral("err")), 0) << cmd.toStdString();
    return reply.value(QStringLiteral("results")).toObject();
}

QJsonObject ServiceSession::newestPass()
{
    const QString history = QStringLiteral("upgrade_history");
    // The first request, limited to one pass, only serves to learn the newest id; the second asks
    // for that pass by id.
    const QJsonValue id =
        results(history, QJsonObject{{QStringLiteral("limit"), 1}}).value(QStringLiteral("passes"))[0][QStringLiteral("id")];
    return results(history, QJsonObject{{QStringLiteral("pass"), id}}).value(QStringLiteral("passes"))[0].toObject();
}

bool ServiceSession::busy()
{
    return results(QStringLiteral("installer_executing")).value(QStringLiteral("busy")) == 1;
}

bool ServiceSession::pass()
{
    // busy() must hold right after the request is accepted; without that check waitFor could take
    // the idle state before the pass for its end.
    return call(QStringLiteral("upgrade_upgrade")) == QJsonObject{{QStringLiteral("err"), 0}} && busy()
        && waitFor([this] { return !busy(); }, 600);
}
