#ifndef CTLDPKGLOCK_H
#define CTLDPKGLOCK_H

#include <QString>
#include <QStringList>

// Who holds dpkg's locks, when it is not the service's own apt or dpkg: the
// reason a pass can sit still while another installer works.
class CtlDpkgLock
{
public:
    explicit CtlDpkgLock(QStringList lockFiles = {QStringLiteral("/var/lib/dpkg/lock-frontend"),
                                                  QStringLiteral("/var/lib/dpkg/lock")});

    // "apt-get, pid 812" for a holder outside the service's process tree; empty
    // when the locks are free, held by the service's children, held from a PID
    // namespace this process cannot see, or not readable by this user.
    QString foreignHolder() const;

private:
    QStringList m_lockFiles;
};

#endif
