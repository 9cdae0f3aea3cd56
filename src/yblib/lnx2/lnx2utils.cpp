#include "lnx2/lnx2utils.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Everything fetched here is a small description held whole in the memory of a
// root process; a server that sends more is broken or hostile, and stopping
// early keeps it from exhausting that memory.
constexpr int MaxBodyBytes = 4 * 1024 * 1024;
// A host that does not even accept the connection within this time is down;
// waiting the whole transfer time-out for it only delays the caller's error.
constexpr long MaxConnectMs = 10000;

size_t curlHttpPost_receive_data(char *data, size_t size, size_t count, void *userp)
{
    auto *received = static_cast<QByteArray *>(userp);
    const size_t bytes = size * count;
    // Taking fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR.
    if (bytes > static_cast<size_t>(MaxBodyBytes - received->size()))
        return 0;
    received->append(data, static_cast<int>(bytes));
    return bytes;
}

// curl_global_init is not safe to run twice at once, and fetches may start on
// several threads; it must also precede the first easy handle.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

bool curlHttpGet(QByteArray &reply, const QString &url, int timeout)
{
    initCurlOnce();
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle)
        return false;
    CURL *const curl = handle.get();

    const QByteArray utf8Url = url.toUtf8();
    QByteArray received;
    const long timeoutMs = static_cast<long>(timeout) * 1000;
    const curl_write_callback receive = curlHttpPost_receive_data;

    // A local client chooses the URL and the service fetches it as root: any
    // other scheme (file://, ftp://, gopher://, ...) would let that client read
    // local files or reach internal services through us, directly or by redirect.
    // Every option is checked, so a libcurl that does not know the restriction
    // refuses the fetch instead of running it unrestricted.
    const bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, utf8Url.constData()) == CURLE_OK
#if LIBCURL_VERSION_NUM >= 0x075500
        && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK
#else
        && curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK
#endif
        && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, MaxConnectMs)) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_POST, 0L) == CURLE_OK;
    if (!configured || curl_easy_perform(curl) != CURLE_OK)
        return false;

    // Callers were written for bodies that may carry a header block of their own
    // ahead of the document; they get what follows its blank line. A blank line
    // at the very start has no block before it, so such a body stays whole.
    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd > 0)
        received.remove(0, headerEnd + 4);
    reply = received;
    return true;
}

bool curlHttpGet(QJsonObject &reply, const QString &url, int timeout)
{
    QByteArray bytes;
    if (!curlHttpGet(bytes, url, timeout))
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    reply = document.object();
    return true;
}
