/*
 * Answers requests on a Unix socket from its own thread, one connection at a time: read the
 * request, record its command, call the test's function, send the reply, close.
 */
#include "scriptedservice.h"

#include "fakepeer.h"
#include "rawrpcclient.h"
#include "unixlisten.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedService::ScriptedService(Answer answer)
    : m_answer(std::move(answer))
{
    m_path = m_dir.filePath("sysrenew.sock").toStdString();
    m_listen = listenOnUnixSocket(m_path, 8);
    if (m_listen < 0)
        ADD_FAILURE() << "scripted service cannot listen on " << m_path;
    // Started last, since the thread uses the listening socket at once.
    m_thread = std::thread([this] { serve(); });
}

ScriptedService::~ScriptedService()
{
    m_stop = true;
    // The thread polls for at most 50 ms before it sees the flag; the socket is closed only once
    // nothing uses it.
    m_thread.join();
    ::close(m_listen);
}

QStringList ScriptedService::commands()
{
    std::lock_guard<std::mutex> lock(m_commandsMutex);
    return m_commands;
}

void ScriptedService::serve()
{
    while (!m_stop) {
        pollfd descriptor{m_listen, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The datagram's header: 5 bytes of magic and kind, then the JSON's length.
        char header[16];
        qint32 length = 0;
        QByteArray json;
        if (::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
            // Copied bytewise because offset 5 is not aligned for an integer.
            memcpy(&length, header + 5, 4);
            json.resize(qMax(length, 0));
            ::recv(fd, json.data(), size_t(json.size()), MSG_WAITALL);
        }
        const QJsonObject request = QJsonDocument::fromJson(json).object();
        const QString cmd = request.value(QStringLiteral("cmd")).toString();
        {
            // Recorded before the reply goes out, so a client that has its answer finds its
            // command listed. The lock is released before the test's function runs, which may
            // therefore call commands() itself.
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            m_commands.append(cmd);
        }
        sendAll(fd, RawRpcClient::frame(m_answer(cmd, request.value(QStringLiteral("params")).toObject())));
        ::close(fd);
    }
}
