// qtfloor SOCKET
//
// The floor of idle_rss and startup: a bare QCoreApplication with a listening
// QLocalServer that answers each framed request with the service's
// "agent_version" reply and has nothing else: no engine, no event log, no JSON.
#include "rpcwire.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>
#include <memory>

// Frames one fixed reply up front, then hands control to the event loop, where each new connection
// gets its own input buffer and a readyRead handler that cuts complete datagrams off its front.
// Every handler captures the reply and the server by reference, which works because both live in
// main until exec returns.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qtfloor SOCKET\n");
        return 2;
    }
    // sizeof counts the literal's terminating NUL, which rpc_frame does not write, so the resize
    // cuts that one byte off before anything is sent.
    QByteArray reply(RPC_HEADER_SIZE + int(sizeof RPC_REPLY_JSON), '\0');
    reply.resize(int(rpc_frame(reinterpret_cast<unsigned char *>(reply.data()), RPC_REPLY_JSON)));

    QLocalServer server;
    const QString name = QString::fromLocal8Bit(argv[1]);
    // A socket file left by an earlier run would make listen fail.
    QLocalServer::removeServer(name);
    if (!server.listen(name)) {
        std::fprintf(stderr, "qtfloor: cannot listen on %s\n", argv[1]);
        return 1;
    }
    QObject::connect(&server, &QLocalServer::newConnection, [&server, &reply] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Held by the readyRead lambda, so the buffer lasts as long as its socket's connection
            // to that handler.
            auto pending = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, pending, &reply] {
                pending->append(socket->readAll());
                for (;;) {
                    const long size = rpc_datagram_size(reinterpret_cast<const unsigned char *>(pending->constData()),
                                                        size_t(pending->size()));
                    if (size < 0) {
                        socket->abort();
                        return;
                    }
                    if (size == 0)
                        break;
                    // A keep-alive has size 4 and gets no answer; a framed request has at least
                    // 16.
                    if (size > 4)
                        socket->write(reply);
                    pending->remove(0, int(size));
                }
            });
        }
    });
    return QCoreApplication::exec();
}
