#include "lnx2/lnx2utils.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <curl/curl.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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

// libcurl and the TLS, LDAP, Kerberos and SSH libraries it brings weigh more
// than the rest of the service: loaded at start they would double its memory and
// its start-up time, for a fetch that happens a few times a day at most. So the
// library is loaded at the first fetch, and stays.
struct CurlLibrary
{
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
};

template <typename Function>
bool resolve(void *library, Function &function, const char *name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

CurlLibrary loadCurl()
{
    CurlLibrary curl;
    void *library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    decltype(&curl_global_init) globalInit = nullptr;
    if (!library || !resolve(library, globalInit, "curl_global_init")
        || !resolve(library, curl.easyInit, "curl_easy_init") || !resolve(library, curl.easyCleanup, "curl_easy_cleanup")
        || !resolve(library, curl.easySetopt, "curl_easy_setopt")
        || !resolve(library, curl.easyPerform, "curl_easy_perform")
        || !resolve(library, curl.easyGetinfo, "curl_easy_getinfo")
        || !resolve(library, curl.easyStrerror, "curl_easy_strerror")) {
        std::fprintf(stderr, "libcurl cannot be loaded: %s\n", dlerror());
        return CurlLibrary();
    }
    // Not safe to run twice at once, and it must precede the first easy handle:
    // the static of curlLibrary() runs this once, whichever thread fetches first.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return CurlLibrary();
    return curl;
}

const CurlLibrary &curlLibrary()
{
    static const CurlLibrary library = loadCurl();
    return library;
}

bool failed(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

// The fetch, with the HTTP status of the answer in *status.
bool fetch(QByteArray &reply, const QString &url, int timeout, QString *error, long *status)
{
    const CurlLibrary &library = curlLibrary();
    if (!library.easyInit)
        return failed(error, QStringLiteral("libcurl cannot be loaded"));
    const auto setopt = library.easySetopt;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(library.easyInit(), library.easyCleanup);
    if (!handle)
        return failed(error, QStringLiteral("libcurl cannot start a transfer"));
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
        setopt(curl, CURLOPT_URL, utf8Url.constData()) == CURLE_OK
#if LIBCURL_VERSION_NUM >= 0x075500
        && setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK
#else
        && setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK
        && setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK
#endif
        && setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK
        && setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, MaxConnectMs)) == CURLE_OK
        && setopt(curl, CURLOPT_WRITEFUNCTION, receive) == CURLE_OK
        && setopt(curl, CURLOPT_WRITEDATA, &received) == CURLE_OK
        && setopt(curl, CURLOPT_POST, 0L) == CURLE_OK;
    if (!configured)
        return failed(error, QStringLiteral("this libcurl cannot limit the fetch to http and https"));
    const CURLcode performed = library.easyPerform(curl);
    if (performed != CURLE_OK)
        return failed(error, QStringLiteral("fetch failed: %1").arg(QString::fromUtf8(library.easyStrerror(performed))));
    if (library.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, status) != CURLE_OK)
        *status = 0;

    // Callers were written for bodies that may carry a header block of their own
    // ahead of the document; they get what follows its blank line. A blank line
    // at the very start has no block before it, so such a body stays whole.
    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd > 0)
        received.remove(0, headerEnd + 4);
    reply = received;
    return true;
}

} // namespace

bool curlHttpGet(QByteArray &reply, const QString &url, int timeout, QString *error)
{
    long status = 0;
    return fetch(reply, url, timeout, error, &status);
}

bool curlHttpGet(QJsonObject &reply, const QString &url, int timeout, QString *error)
{
    QByteArray bytes;
    long status = 0;
    if (!fetch(bytes, url, timeout, error, &status))
        return false;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        reply = document.object();
        return true;
    }
    // An error page is no description; its status says more than its HTML.
    if (status >= 400)
        return failed(error, QStringLiteral("the server answered HTTP status %1").arg(status));
    return failed(error, QStringLiteral("the answer is not a JSON object"));
}
