#ifndef LNX2UTILS_H
#define LNX2UTILS_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Plain HTTP(S) GET of a small document, such as the remote update description.
// timeout is in seconds and bounds the whole transfer. The HTTP status is not
// looked at: whatever body the server sends counts as the answer. On false the
// caller's reply keeps what it held, so a failed refresh never wipes a good value.
bool curlHttpGet(QByteArray &reply, const QString &url, int timeout);
// As above, and the body must be a JSON object.
bool curlHttpGet(QJsonObject &reply, const QString &url, int timeout);

#endif
