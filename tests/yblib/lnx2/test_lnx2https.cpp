// curlHttpGet over HTTPS with the verification libcurl does by default. The
// service sets no CA of its own, so the test authority has to be trusted by the
// system store: that is done only inside tests/sandbox/sandbox-run, whose changes
// to / vanish with the run.
#include "lnx2/lnx2utils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

const QString TrustedCa = QStringLiteral("/usr/local/share/ca-certificates/sysrenew-test-ca.crt");
const QJsonObject Served{{"secure", true}};

// Own configuration, so that the system's openssl.cnf adds nothing unexpected.
const char OpensslConfig[] = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ip]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1
[server_wrong]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = DNS:wrong.example
)";

// Answers every GET with the object; the port goes to a file once it listens.
const char HttpsServer[] = R"(
import http.server, os, ssl, sys
cert, key, portfile = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"secure":true}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + '.new', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.new', portfile)
server.serve_forever()
)";

// Runs a program to its end; the output on failure, empty on success.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed:\n")
               + QString::fromLocal8Bit(process.readAll());
    return QString();
}

class HttpsServerProcess
{
public:
    ~HttpsServerProcess()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QString start(const QString &cert, const QString &key, const QString &portFile)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral("-c"), QString::fromLatin1(HttpsServer), cert, key, portFile});
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(portFile) && waited.elapsed() < 10000 && m_process.state() != QProcess::NotRunning)
            QThread::msleep(20);
        QFile file(portFile);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("the HTTPS server did not start");
        m_port = file.readAll().toInt();
        return QString();
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/object").arg(m_port); }

private:
    QProcess m_process;
    int m_port = 0;
};

// A test authority, a certificate it signed for 127.0.0.1 and one for another
// name, each served by its own server.
class TlsSetup
{
public:
    QString setUp()
    {
        if (qgetenv("SYSRENEW_SANDBOX") != "1")
            return QStringLiteral("these tests add a CA to the system's trust store as root: run them through "
                                  "tests/sandbox/sandbox-run");
        // A proxy from the environment would take loopback requests elsewhere.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        if (!m_dir.isValid())
            return QStringLiteral("no temporary directory");
        QFile config(file("openssl.cnf"));
        if (!config.open(QIODevice::WriteOnly) || config.write(OpensslConfig) < 0)
            return QStringLiteral("cannot write the openssl configuration");
        config.close();

        QString error = openssl({"req", "-x509", "-config", file("openssl.cnf"), "-extensions", "ca", "-newkey", "ec",
                                 "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"),
                                 "-out", file("ca.crt"), "-days", "2", "-subj", "/CN=sysrenew test CA"});
        if (error.isEmpty())
            error = serverCertificate("good", "/CN=127.0.0.1", "server_ip");
        if (error.isEmpty())
            error = serverCertificate("wrong", "/CN=wrong.example", "server_wrong");
        if (error.isEmpty())
            error = m_good.start(file("good.crt"), file("good.key"), file("good.port"));
        if (error.isEmpty())
            error = m_wrong.start(file("wrong.crt"), file("wrong.key"), file("wrong.port"));
        return error;
    }

    // Adds the authority to, or takes it from, the store libcurl reads by default.
    QString trust(bool trusted)
    {
        if (trusted == m_trusted)
            return QString();
        m_trusted = trusted;
        if (trusted) {
            QFile::remove(TrustedCa);
            if (!QFile::copy(file("ca.crt"), TrustedCa))
                return QStringLiteral("cannot copy the CA to ") + TrustedCa;
            return run(QStringLiteral("update-ca-certificates"), {});
        }
        QFile::remove(TrustedCa);
        return run(QStringLiteral("update-ca-certificates"), {QStringLiteral("--fresh")});
    }

    QString caFile() const { return file("ca.crt"); }
    const HttpsServerProcess &good() const { return m_good; }
    const HttpsServerProcess &wrong() const { return m_wrong; }

private:
    QString file(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    static QString openssl(const QStringList &arguments) { return run(QStringLiteral("openssl"), arguments); }

    QString serverCertificate(const QString &name, const QString &subject, const QString &extensions)
    {
        const QString base = m_dir.filePath(name);
        const QString error = openssl({"req", "-new", "-config", file("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                                       base + ".csr", "-subj", subject});
        if (!error.isEmpty())
            return error;
        return openssl({"x509", "-req", "-in", base + ".csr", "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
                        "-set_serial", name == "good" ? "2" : "3", "-days", "2", "-extfile", file("openssl.cnf"),
                        "-extensions", extensions, "-out", base + ".crt"});
    }

    QTemporaryDir m_dir;
    HttpsServerProcess m_good;
    HttpsServerProcess m_wrong;
    bool m_trusted = false;
};

std::unique_ptr<TlsSetup> tls;
QString setUpError;

// Set up once for the program; a failure fails every test with its reason
// rather than skipping them.
class TlsEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        tls = std::make_unique<TlsSetup>();
        setUpError = tls->setUp();
    }
    // Nothing to take back: the sandbox drops every change to / when the program ends.
    void TearDown() override { tls.reset(); }
};

const bool registered = (testing::AddGlobalTestEnvironment(new TlsEnvironment), true);

class Lnx2Https : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(setUpError.isEmpty()) << setUpError.toStdString(); }
};

void expectRefused(const QString &url)
{
    QByteArray bytes = "kept";
    QJsonObject object{{"kept", 1}};
    EXPECT_FALSE(curlHttpGet(bytes, url, 10));
    EXPECT_FALSE(curlHttpGet(object, url, 10));
    EXPECT_EQ(bytes, "kept");
    EXPECT_EQ(object, (QJsonObject{{"kept", 1}}));
}

} // namespace

TEST_F(Lnx2Https, UntrustedAuthorityIsRefused)
{
    ASSERT_EQ(tls->trust(false).toStdString(), "");
    expectRefused(tls->good().url());

    // Trust comes from the system store alone: libcurl, unlike the curl tool,
    // takes no CA bundle from the environment, nor lets OpenSSL take one.
    for (const char *name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::setenv(name, tls->caFile().toLocal8Bit().constData(), 1), 0);
        expectRefused(tls->good().url());
        ::unsetenv(name);
    }
}

TEST_F(Lnx2Https, TrustedAuthorityServesTheObject)
{
    ASSERT_EQ(tls->trust(true).toStdString(), "");
    QJsonObject object{{"kept", 1}};
    EXPECT_TRUE(curlHttpGet(object, tls->good().url(), 10));
    EXPECT_EQ(object, Served);
    QByteArray bytes;
    EXPECT_TRUE(curlHttpGet(bytes, tls->good().url(), 10));
    EXPECT_EQ(bytes, "{\"secure\":true}");
}

TEST_F(Lnx2Https, CertificateForAnotherNameIsRefused)
{
    ASSERT_EQ(tls->trust(true).toStdString(), "");
    expectRefused(tls->wrong().url());
}
