#ifndef SLOWPROGRAM_H
#define SLOWPROGRAM_H

#include <QString>

// Inside the sandbox only: puts a program of the same name ahead of the real
// one on PATH (the service's and the one apt gives dpkg) that waits before it
// runs the real one, for as long as the object lives.
// A step that a fast machine finishes between two polls of a client (every
// 500 ms) then stays in view long enough to be seen, without the test relying
// on how fast apt and dpkg happen to be.
class SlowProgram
{
public:
    SlowProgram(const QString &name, int delayMs);
    ~SlowProgram();
    SlowProgram(const SlowProgram &) = delete;
    SlowProgram &operator=(const SlowProgram &) = delete;

    // False outside the sandbox, or when the real program is not in /usr/bin
    // or the stand-in could not be written.
    bool inPlace() const { return m_inPlace; }

private:
    QString m_path;
    bool m_inPlace = false;
};

#endif
