#include "servicesession.h"

#include "waitfor.h"

#include <gtest/gtest.h>

#include <iostream>

ServiceSession::ServiceSession(const QJsonObject &extra)
{
    QJsonObject config = extra;
    config.insert(QStringLiteral("history"), historyFile());
    config.insert(QStringLiteral("cachedir"), process.etcDir() + QStringLiteral("/cache"));
    started = process.startWithConfig(config) && client.connectTo(process.socketPath().toStdString());
    // Until its worker has parked the engine turns requests down, and a test
    // that asks for a pass at once would see none.
    started = started && waitFor([this] { return !busy(); }, 120);
}

ServiceSession::~ServiceSession()
{
    if (::testing::Test::HasFailure())
        std::cout << "--- service output ---\n" << process.standardOutput().toStdString() << std::endl;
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

bool ServiceSession::busy()
{
    return results(QStringLiteral("installer_executing")).value(QStringLiteral("busy")) == 1;
}
