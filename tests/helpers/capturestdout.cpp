#include "capturestdout.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

QByteArray captureStdout(const std::function<void()> &body)
{
    QTemporaryFile sink;
    if (!sink.open()) {
        ADD_FAILURE() << "cannot create capture file";
        return QByteArray();
    }
    fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(sink.handle(), STDOUT_FILENO);
    body();
    fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    QFile reader(sink.fileName());
    if (!reader.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read capture file";
        return QByteArray();
    }
    return reader.readAll();
}
