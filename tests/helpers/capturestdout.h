#ifndef CAPTURESTDOUT_H
#define CAPTURESTDOUT_H

#include <QByteArray>

#include <functional>

// What the body wrote to standard output. The trace writes to the C stdout
// stream, so the capture works at the file descriptor level and sees exactly the
// bytes a terminal would.
QByteArray captureStdout(const std::function<void()> &body);
// The same for standard error, where refusals are told.
QByteArray captureStderr(const std::function<void()> &body);

#endif
