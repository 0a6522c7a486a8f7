/*
 * Puts real file systems and real permission checks under a test by running sshd, sshfs and mount
 * system calls. The sshfs mount goes through start(), optional stopAnswering() and answerAgain()
 * pairs, and a destructor that undoes it all; a helper thread and the test share its stopped flag
 * under a mutex. The free functions work on the caller's mount namespace, which tmpfs and bind
 * mounts first make private. Functions that can be refused return false and put the reason in
 * *why.
 */
#include "mounts.h"

#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace TestSupport {

// Reads errno, so it has to be called straight after the call that failed, before anything else
// can overwrite it.
static QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(
        QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

SshfsMount::SshfsMount(const QString &dir)
    : dir(dir)
    , sshd(new QProcess)
{
}

SshfsMount::~SshfsMount()
{
    // A stopped sshfs process could not serve the unmount below, and destroying a std::thread that
    // is still joinable ends the program, so the resumer is joined first.
    answerAgain();
    if (mounted)
        QProcess::execute(fusermount, { "-u", mountPoint() });
    sshd->kill();
    sshd->waitForFinished(5000);
    delete sshd;
}

bool SshfsMount::start(QString *why)
{
    const QString sshfs = QStandardPaths::findExecutable("sshfs");
    const QString daemon =
        QStandardPaths::findExecutable("sshd", { "/usr/sbin", "/sbin", "/usr/bin" });
    const QString keygen = QStandardPaths::findExecutable("ssh-keygen");
    fusermount = QStandardPaths::findExecutable("fusermount3");
    if (fusermount.isEmpty())
        fusermount = QStandardPaths::findExecutable("fusermount");
    if (sshfs.isEmpty() || daemon.isEmpty() || keygen.isEmpty() || fusermount.isEmpty()) {
        *why = "needs sshfs and openssh-server";
        return false;
    }
    if (!QFileInfo::exists("/dev/fuse")) {
        *why = "FUSE is not available here: there is no /dev/fuse";
        return false;
    }
    QDir(dir).mkpath("srv");
    QDir(dir).mkpath("mnt");
    for (const QString key : { "host", "user" }) {
        if (QProcess::execute(
                keygen, { "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key + "key" })
            != 0) {
            *why = "ssh-keygen failed";
            return false;
        }
    }
    QFile::copy(dir + "/userkey.pub", dir + "/authorized_keys");
    if (::geteuid() == 0)
        QDir("/").mkpath("run/sshd"); // sshd's privilege separation, as root
    // A port of the test's own, tried until one is free.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Stays within 20000 to 59999. For process 1234, attempt 0 gives 20000 + 8638 = 28638 and
        // attempt 1 gives 28769, so test programs running side by side tend to start from
        // different ports.
        const int port = 20000 + (int(::getpid()) * 7 + attempt * 131) % 40000;
        writeFile(dir + "/sshd_config",
            QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/hostkey\n"
                           "AuthorizedKeysFile %2/authorized_keys\nPasswordAuthentication no\n"
                           "StrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n")
                .arg(port)
                .arg(dir)
                .toUtf8());
        // With -e sshd logs to stderr; merging the channels lets the wait below see that log as
        // ordinary output. With -D it stays in the foreground, so its process state tells whether
        // it is still serving.
        sshd->setProcessChannelMode(QProcess::MergedChannels);
        sshd->start(daemon, { "-D", "-e", "-f", dir + "/sshd_config" });
        if (!sshd->waitForStarted(5000)) {
            *why = "sshd did not start";
            return false;
        }
        // Listening, or gone because the port is taken.
        QElapsedTimer waited;
        waited.start();
        while (
            sshd->state() == QProcess::Running && !sshd->canReadLine() && waited.elapsed() < 5000)
            sshd->waitForReadyRead(100);
        // Any exit here counts as a taken port and moves on to the next attempt, with a newly
        // written config.
        if (sshd->state() != QProcess::Running)
            continue;
        const QByteArray said = sshd->readAll();
        if (!said.contains("listening")) {
            *why = "sshd said: " + QString::fromLocal8Bit(said).trimmed();
            return false;
        }
        QProcess mount;
        mount.setProcessChannelMode(QProcess::MergedChannels);
        const QString user = QString::fromLocal8Bit(qgetenv("USER"));
        mount.start(sshfs,
            { "-p", QString::number(port), "-o",
                "IdentityFile=" + dir
                    + "/userkey,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                      "BatchMode=yes",
                (user.isEmpty() ? QString() : user + "@") + "127.0.0.1:" + serverFolder(),
                mountPoint() });
        // The started sshfs process ends once the mount is up and a background copy serves it, so
        // its exit code tells whether mounting worked.
        if (!mount.waitForFinished(20000) || mount.exitCode() != 0) {
            *why = "sshfs could not mount: " + QString::fromLocal8Bit(mount.readAll()).trimmed();
            return false;
        }
        mounted = true;
        // sshfs went to the background: its process is the one whose
        // arguments name the mount point.
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = entry.toInt(&number);
            // The kernel separates arguments with NUL bytes. An empty cmdline still splits into
            // one empty element, so first() has something to read.
            const QList<QByteArray> arguments = readFile("/proc/" + entry + "/cmdline").split('\0');
            if (number && arguments.first().endsWith("sshfs")
                && arguments.contains(QFile::encodeName(mountPoint())))
                sshfsProcess = pid;
        }
        return true;
    }
    *why = "no free port for sshd";
    return false;
}

bool SshfsMount::stopAnswering(int resumeAfterMs)
{
    // stopped remains true even after the time limit has resumed sshfs, so a second stop is
    // refused until answerAgain() has joined the old thread; assigning over a joinable std::thread
    // would end the program.
    if (sshfsProcess <= 0 || stopped || ::kill(sshfsProcess, SIGSTOP) != 0)
        return false;
    stopped = true;
    resumer = std::thread([this, resumeAfterMs] {
        std::unique_lock<std::mutex> guard(mutex);
        // Wakes when answerAgain() clears stopped, or when the time is up; SIGCONT follows either
        // way. The predicate also covers a flag cleared before the wait began.
        resumed.wait_for(
            guard, std::chrono::milliseconds(resumeAfterMs), [this] { return !stopped; });
        ::kill(sshfsProcess, SIGCONT);
    });
    return true;
}

void SshfsMount::answerAgain()
{
    if (!resumer.joinable())
        return;
    {
        // The lock must be released before join(), because the resumer needs the mutex to leave
        // its wait. Once join() returns, SIGCONT has been sent.
        const std::lock_guard<std::mutex> guard(mutex);
        stopped = false;
    }
    resumed.notify_all();
    resumer.join();
}

bool enterPrivateMounts(QString *why)
{
    // Entering happens once per process and is not undone; a failed attempt leaves this false, so
    // the next caller tries again.
    static bool entered = false;
    if (entered)
        return true;
    if (unshare(CLONE_NEWNS) != 0) {
        *why = systemError("no mount namespace for the test (unshare)");
        return false;
    }
    // A new namespace copies the propagation settings of the old one. Without this recursive
    // change, mounts made under a shared mount would also appear outside the test.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = systemError("cannot make mounts private");
        return false;
    }
    entered = true;
    return true;
}

bool mountTmpfs(const QString &dir, const QString &options, QString *why)
{
    if (!enterPrivateMounts(why))
        return false;
    if (mount(
            "tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.toLatin1().constData())
        != 0) {
        *why = systemError("cannot mount a tmpfs");
        return false;
    }
    return true;
}

bool remount(const QString &dir, bool readOnly, QString *why)
{
    // Without MS_BIND this changes the file system itself, so other mounts of it are affected too.
    // Turning it read-only fails with EBUSY while a file on it is open for writing.
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    if (mount(nullptr, QFile::encodeName(dir).constData(), nullptr, flags, nullptr) != 0) {
        *why = systemError("cannot remount");
        return false;
    }
    return true;
}

bool bindMount(const QString &from, const QString &onto, QString *why)
{
    if (!enterPrivateMounts(why))
        return false;
    // MS_BIND without MS_REC leaves out whatever is mounted below from.
    if (mount(QFile::encodeName(from).constData(), QFile::encodeName(onto).constData(), nullptr,
            MS_BIND, nullptr)
        != 0) {
        *why = systemError("cannot bind-mount");
        return false;
    }
    return true;
}

// MNT_DETACH takes the mount out of the tree even while it is in use; files already open on it
// keep working until closed.
void unmount(const QString &dir) { umount2(QFile::encodeName(dir).constData(), MNT_DETACH); }

AsNobody::AsNobody()
{
    // Groups first, supplementary ones included: with the root group kept,
    // a file's group bits would still decide for us.
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    if (geteuid() != 0)
        return;
    // The first getgroups() call just asks for the count. If it fails, the size becomes 0 and the
    // second call's result does not match, which ends the test.
    groups.resize(size_t(qMax(0, getgroups(0, nullptr))));
    if (getgroups(int(groups.size()), groups.data()) != int(groups.size()))
        qFatal("cannot read the supplementary groups");
    // The user goes last: once the effective user is no longer root, changing groups is refused.
    dropped = setgroups(0, nullptr) == 0 && setegid(nogroup) == 0 && seteuid(nobody) == 0;
}

AsNobody::~AsNobody()
{
    // The reverse order: root's user ID comes back first, as restoring the groups needs its
    // privileges. Failure is fatal because later tests would run with the wrong rights.
    if (dropped
        && (seteuid(0) != 0 || setegid(0) != 0 || setgroups(groups.size(), groups.data()) != 0))
        qFatal("cannot return to root after a test ran as nobody");
}

} // namespace TestSupport
