/*
 * Runs a callback with one of the process's standard descriptors pointed at a temporary file, then
 * puts the descriptor back and returns what the file holds.
 */
#include "capturestdout.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

QByteArray captureDescriptor(int descriptor, FILE *stream, const std::function<void()> &body)
{
    QTemporaryFile sink;
    if (!sink.open()) {
        ADD_FAILURE() << "cannot create capture file";
        return QByteArray();
    }
    // Text still buffered from before belongs to the real output; without this flush it would land
    // in the capture.
    fflush(stream);
    const int saved = ::dup(descriptor);
    ::dup2(sink.handle(), descriptor);
    body();
    fflush(stream);
    ::dup2(saved, descriptor);
    ::close(saved);

    QFile reader(sink.fileName());
    if (!reader.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read capture file";
        return QByteArray();
    }
    return reader.readAll();
}

} // namespace

QByteArray captureStdout(const std::function<void()> &body)
{
    return captureDescriptor(STDOUT_FILENO, stdout, body);
}

QByteArray captureStderr(const std::function<void()> &body)
{
    return captureDescriptor(STDERR_FILENO, stderr, body);
}
