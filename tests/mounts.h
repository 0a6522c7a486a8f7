// Helpers for the tests that need the system's own pieces: a local sshd and
// an sshfs mount of it, a mount namespace of the test's own with tmpfs, bind
// and read-only mounts in it (for faults that root cannot otherwise be
// refused), and running as nobody.
#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

class QProcess;

namespace TestSupport {

// A local sshd with keys of its own, started on a free port, and an sshfs
// mount of its folder dir/srv at dir/mnt as it comes by default: attributes
// cached for 20 s. Unmounted and stopped with the object.
class SshfsMount
{
public:
    explicit SshfsMount(const QString &dir);
    ~SshfsMount();
    SshfsMount(const SshfsMount &) = delete;
    SshfsMount &operator=(const SshfsMount &) = delete;

    QString serverFolder() const { return dir + "/srv"; }
    QString mountPoint() const { return dir + "/mnt"; }

    // False with the reason where a piece is missing or FUSE is not allowed.
    bool start(QString *why);

    // Stops the sshfs process (SIGSTOP), as a hung connection or a server
    // that left does: every call on the mount then waits. It goes on when
    // told to, or by itself after resumeAfterMs, so that a test whose
    // program waits on the mount fails instead of hanging.
    bool stopAnswering(int resumeAfterMs = 30000);
    void answerAgain();

private:
    QString dir;
    QString fusermount;
    QProcess *sshd;
    bool mounted = false;
    pid_t sshfsProcess = -1; // the sshfs process, once it went to the background
    std::mutex mutex;
    std::condition_variable resumed;
    bool stopped = false;
    std::thread resumer;
};

// Gives this process a mount namespace of its own, so the mounts below stay
// private to the test. Returns false with a reason where that is not allowed.
bool enterPrivateMounts(QString *why);
bool mountTmpfs(const QString &dir, const QString &options, QString *why);
bool remount(const QString &dir, bool readOnly, QString *why);
bool bindMount(const QString &from, const QString &onto, QString *why);
void unmount(const QString &dir);

// Drops the effective user to "nobody" and the groups to "nogroup" alone,
// supplementary ones too, while it lives, so permission bits apply to the
// test again even when it runs as root.
class AsNobody
{
public:
    AsNobody();
    ~AsNobody();
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;
    bool active() const { return dropped; }

private:
    bool dropped = false;
    std::vector<gid_t> groups; // root's supplementary groups, given back after
};

} // namespace TestSupport
