#ifndef SANDBOXREPO_H
#define SANDBOXREPO_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// For test programs that run whole inside tests/sandbox/sandbox-run: the local
// repository of tiny packages, served on 127.0.0.1, with apt pointed only at it.
class SandboxRepo
{
public:
    // Registers a test environment that builds the repository, starts its server
    // and fails every test clearly when the program is not inside the sandbox.
    static void install();
    static SandboxRepo &instance();

    // Runs a shell command (inside the sandbox) and returns its exit status.
    static int sh(const QString &command, QByteArray *output = nullptr);
    // Installs exact package versions ("tinya=1.0") or fails the test.
    static void packagesAt(const QString &specs);
    // dpkg's status letters and the installed version of a package, as in
    // "ii 1.1"; empty when dpkg does not know it.
    static QString state(const QString &package);
    // The size of apt's own log of commands, to read what it logs after.
    static qint64 aptLogSize();
    // The commands apt logged after the log was at size, each as apt wrote it
    // after "Commandline: ", apt-get's as well as apt's.
    static QStringList aptCommandsSince(qint64 size);
    static QString debFile(const QString &package, const QString &version, const QString &arch = QStringLiteral("all"));

    // Serves the repository and refreshes apt's lists from it.
    bool startServer();
    // Serves it with every request held back delayMs and logged, one line each,
    // to requestLog; apt is pointed at it and keeps the lists it has.
    bool serve(int delayMs, const QString &requestLog = QString());
    void stopServer();
    int port() const { return m_port; }

    QString setUp();

private:
    QProcess m_server;
    int m_port = 0;
};

#endif
