#ifndef LNX2UTILS_H
#define LNX2UTILS_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Plain HTTP(S) GET of a small document, such as the remote update description.
// timeout is in seconds and bounds the whole transfer. The HTTP status is not
// looked at: whatever body the server sends counts as the answer. On false the
// caller's reply keeps what it held, so a failed refresh never wipes a good value,
// and *error, when given, says why in a few words.
bool curlHttpGet(QByteArray &reply, const QString &url, int timeout, QString *error = nullptr);
// As above, and the body must be a JSON object; when it is not, *error names the
// HTTP status of an answer that was an error page.
bool curlHttpGet(QJsonObject &reply, const QString &url, int timeout, QString *error = nullptr);

#endif
