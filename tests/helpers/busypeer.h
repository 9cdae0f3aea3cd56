#ifndef BUSYPEER_H
#define BUSYPEER_H

#include <QString>

#include <sys/types.h>

// The appliance's other installer service, played by a process of its own that
// answers "busy" to every question on a socket in a temporary directory, until
// it is stopped.
class BusyPeer
{
public:
    explicit BusyPeer(const QString &path);
    ~BusyPeer();
    BusyPeer(const BusyPeer &) = delete;
    BusyPeer &operator=(const BusyPeer &) = delete;

    bool listening() const { return m_child > 0; }
    void stop();

private:
    pid_t m_child = -1;
};

#endif
