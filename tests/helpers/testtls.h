/*
 * Builds a small certificate hierarchy with the openssl program and serves content under it, so
 * that a client's certificate checks run against real TLS servers. TlsSetup::setUp() has to
 * succeed first: it makes the authority, signs a "good" and a "wrong" certificate and starts one
 * Python server for each. trust() then switches the authority in and out of the system's store
 * while the servers keep running. Steps that can fail return a QString that is empty on success
 * and holds the reason otherwise, so they chain by testing isEmpty().
 */
#ifndef TESTTLS_H
#define TESTTLS_H

// A test certificate authority, certificates it signed, and HTTPS servers on
// 127.0.0.1 that use them. Trusting the authority changes the system's store,
// so this is for programs that run inside tests/sandbox/sandbox-run only.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>

namespace testtls {

// update-ca-certificates takes in files under this directory whose names end in .crt, so both the
// place and the suffix matter.
inline const QString TrustedCa = QStringLiteral("/usr/local/share/ca-certificates/sysrenew-test-ca.crt");
// Own configuration, so that the system's openssl.cnf adds nothing unexpected.
inline const char OpensslConfig[] = R"(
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

// Answers a GET with the file of that name in the served directory, or, without
// one, always with the same object; the port goes to a file once it listens.
inline const char HttpsServer[] = R"(
import http.server, os, ssl, sys
cert, key, portfile = sys.argv[1:4]
served = sys.argv[4] if len(sys.argv) > 4 else ''
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"secure":true}'
        if served:
            path = os.path.join(served, os.path.basename(self.path))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, 'rb') as f:
                body = f.read()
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
inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    // waitForFinished is also false when the program could not be started at all; then there is no
    // output and the text ends after "failed:".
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
        // The script serves forever, so it has to be killed; the wait lets QProcess collect the
        // child before it is destroyed itself.
        m_process.kill();
        m_process.waitForFinished();
    }
    QString start(const QString &cert, const QString &key, const QString &portFile, const QString &served)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With -c Python puts "-c" into sys.argv[0], so cert, key and portFile arrive as
        // sys.argv[1:4], in the order the script unpacks them.
        QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(HttpsServer), cert, key, portFile};
        if (!served.isEmpty())
            arguments << served;
        m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
        QElapsedTimer waited;
        waited.start();
        // The script binds port 0, so the kernel picks the port and this file is the only way to
        // learn it. The script writes it under another name and renames it, so once the file
        // exists it holds the whole number.
        while (!QFile::exists(portFile) && waited.elapsed() < 10000 && m_process.state() != QProcess::NotRunning)
            QThread::msleep(20);
        QFile file(portFile);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("the HTTPS server did not start");
        m_port = file.readAll().toInt();
        return QString();
    }
    QString url(const QString &name = QStringLiteral("object")) const
    {
        return QStringLiteral("https://127.0.0.1:%1/%2").arg(m_port).arg(name);
    }

private:
    QProcess m_process;
    int m_port = 0;
};

// A test authority, a certificate it signed for 127.0.0.1 and one for another
// name, each served by its own server.
class TlsSetup
{
public:
    QString setUp(const QString &served = QString())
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

        // The authority comes first because both server certificates are signed with its key.
        // -x509 makes it self-signed, the "ca" section marks it as allowed to sign, and -nodes
        // leaves the key unencrypted so that nothing asks for a passphrase.
        QString error = openssl({"req", "-x509", "-config", file("openssl.cnf"), "-extensions", "ca", "-newkey", "ec",
                                 "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"),
                                 "-out", file("ca.crt"), "-days", "2", "-subj", "/CN=sysrenew test CA"});
        if (error.isEmpty())
            error = serverCertificate("good", "/CN=127.0.0.1", "server_ip");
        if (error.isEmpty())
            error = serverCertificate("wrong", "/CN=wrong.example", "server_wrong");
        if (error.isEmpty())
            error = m_good.start(file("good.crt"), file("good.key"), file("good.port"), served);
        if (error.isEmpty())
            error = m_wrong.start(file("wrong.crt"), file("wrong.key"), file("wrong.port"), served);
        return error;
    }

    // Adds the authority to, or takes it from, the store libcurl reads by default.
    QString trust(bool trusted)
    {
        if (trusted == m_trusted)
            return QString();
        // Set before the store is touched, so that after a trust(true) that failed halfway a
        // trust(false) still removes the file and rebuilds the store.
        m_trusted = trusted;
        if (trusted) {
            // QFile::copy does not overwrite, so a certificate left there by an earlier setup
            // would make it fail.
            QFile::remove(TrustedCa);
            if (!QFile::copy(file("ca.crt"), TrustedCa))
                return QStringLiteral("cannot copy the CA to ") + TrustedCa;
            return run(QStringLiteral("update-ca-certificates"), {});
        }
        QFile::remove(TrustedCa);
        // --fresh drops the existing links in the certificate directory and builds them anew, so
        // none to the removed authority stays behind.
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
        // The extensions are given at signing, not in the request. The serials differ (2 for
        // "good", 3 for the other) because one authority must not issue two certificates with the
        // same serial.
        return openssl({"x509", "-req", "-in", base + ".csr", "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
                        "-set_serial", name == "good" ? "2" : "3", "-days", "2", "-extfile", file("openssl.cnf"),
                        "-extensions", extensions, "-out", base + ".crt"});
    }

    // Declared before the servers and so destroyed after them: both processes are gone before
    // their certificates and port files are deleted.
    QTemporaryDir m_dir;
    HttpsServerProcess m_good;
    HttpsServerProcess m_wrong;
    bool m_trusted = false;
};

} // namespace testtls

#endif
