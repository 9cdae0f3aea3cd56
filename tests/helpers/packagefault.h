#ifndef PACKAGEFAULT_H
#define PACKAGEFAULT_H

#include <vector>

// A fault, put in place in the sandbox with real apt, dpkg and the local
// repository, that makes the upgrade of one package fail; with the reason and
// the message its failure is to carry.
struct PackageFault
{
    const char *what;
    const char *installed; // the versions in place before the upgrade
    const char *fault;     // a shell command that puts the fault in place
    const char *repair;    // and one that takes it away
    const char *package;
    const char *reason;
    const char *message;

    // Every fault; the repository server must have been started by installRepo().
    static const std::vector<PackageFault> &all();
    // The fault described as what; null when there is none.
    static const PackageFault *named(const char *what);
    // SandboxRepo::install(), with a server that cuts the downloads a fault names.
    static void installRepo();

    // Installs the versions, with no other test package left, and puts the
    // fault in place; fails the test when it cannot.
    void putInPlace() const;
    bool takeAway() const;
};

#endif
