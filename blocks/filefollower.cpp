#include "filefollower.h"

#include "blockingworker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace Blocks {

namespace {

// File systems whose changes made on another machine never reach inotify:
// NFS, SMB/CIFS (both dialects), FUSE (sshfs and the rest), 9p, Ceph, AFS,
// Coda and NCP, by the magic numbers statfs gives.
bool kernelCannotReport(const QString &path)
{
    struct statfs info = {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969: // NFS
    case 0x517B: // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9p
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
    case 0x73757245: // Coda
    case 0x564C: // NCP
        return true;
    default:
        return false;
    }
}

QString parentOf(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// A folder's notices about the entries that matter: one came, went or was
// renamed. Writes are told by the file's own watch alone, so that each is
// told once.
constexpr quint32 folderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The file's own: written through any of its names, closed, removed.
constexpr quint32 fileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// How many of the file's first bytes a poll reads: the block area.
constexpr int polledBytes = 400;

} // namespace

bool FileFollower::Identity::operator==(const Identity &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode
        && size == other.size && modified == other.modified && statusChanged == other.statusChanged
        && head == other.head;
}

// Where the file is polled, it is opened and read: a network file system
// checks the file with its server on open (NFS's close-to-open rule, sshfs's
// open), where a plain stat() may answer from a cache many seconds old.
FileFollower::Identity FileFollower::identityOf(const QString &path, bool reading)
{
    struct stat info = {};
    const QByteArray name = QFile::encodeName(path);
    Identity identity;
    int fd = -1;
    if (reading) {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            if (::stat(name.constData(), &info) != 0)
                return identity;
        }
    } else if (::stat(name.constData(), &info) != 0) {
        return identity;
    }
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.statusChanged = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    if (fd >= 0) {
        char head[polledBytes];
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        identity.head = QByteArray(head, n > 0 ? int(n) : 0);
        ::close(fd);
    }
    return identity;
}

FileFollower::FileFollower(const QString &path, QObject *parent)
    : FileFollower(path, Mode::Automatic, parent)
{
}

FileFollower::FileFollower(const QString &path, Mode mode, QObject *parent)
    : QObject(parent)
    // Made absolute, but not cleaned up as text: ".." after a link goes up
    // from the link's target (see stepsOfPath).
    , followed(QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path)
    , mode(mode)
{
    quietTimer.setSingleShot(true);
    // A coarse timer may fire 5 % early: the quiet period is a promise to
    // writers that pause between two parts.
    quietTimer.setTimerType(Qt::PreciseTimer);
    connect(&quietTimer, &QTimer::timeout, this, &FileFollower::settle);
    connect(&pollTimer, &QTimer::timeout, this, &FileFollower::poll);
    unanswered.setSingleShot(true);
    unanswered.setInterval(unansweredMs);
    connect(&unanswered, &QTimer::timeout, this, [this] {
        reachable = false;
        emit reachableChanged(false);
    });
    if (mode == Mode::Automatic) {
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify >= 0) {
            notifier = new QSocketNotifier(inotify, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &FileFollower::readNotices);
        }
        // Every mount and unmount of this process's mount namespace wakes a
        // poll of the mount table with POLLPRI until it is read again.
        mountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mountTable >= 0) {
            drainMountTable();
            mountNotifier = new QSocketNotifier(mountTable, QSocketNotifier::Exception, this);
            connect(mountNotifier, &QSocketNotifier::activated, this, &FileFollower::mountsChanged);
        }
    }
    arm();
    // Read where the window has just read the file itself.
    last = identityOf(followed, readsToPoll);
}

FileFollower::~FileFollower()
{
    delete mountNotifier;
    if (mountTable >= 0)
        ::close(mountTable);
    if (inotify >= 0)
        ::close(inotify); // ends every watch on it
}

void FileFollower::drainMountTable()
{
    char buffer[4096];
    ::lseek(mountTable, 0, SEEK_SET);
    while (::read(mountTable, buffer, sizeof buffer) > 0) { }
}

// A mount, an unmount or a bind mount anywhere: the path is walked again,
// its watches put on whatever it now leads through, and the file looked at.
// Another file at the path now came whole, as one renamed onto it does: it
// is told at once. Elsewhere in the table a mount costs one walk and one
// look, and a writer under way keeps its quiet period.
void FileFollower::mountsChanged()
{
    drainMountTable();
    if (readsToPoll) {
        look(Look::Mounts);
        return;
    }
    arm();
    const Identity now = identityOf(followed, false);
    if (now.exists && (now.device != last.device || now.inode != last.inode)) {
        quietTimer.stop();
        settleOn(now);
    } else {
        notice(false);
    }
}

QStringList FileFollower::watchedPaths() const
{
    QStringList paths;
    for (const Watch &watch : watches)
        paths.append(watch.path);
    return paths;
}

QList<FileFollower::Step> FileFollower::stepsOfPath(const QString &path, QString *finalPath)
{
    // Walked a name at a time, as the kernel resolves it, so that a link
    // anywhere on the way is met where it stands. Nothing is cleaned up as
    // text first: ".." goes up from wherever the names before it led, which
    // after a link is the link's target, not the folder the text names.
    QStringList pending =
        (QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path)
            .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QList<Step> steps;
    QString resolved = QStringLiteral("/");
    int linksFollowed = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            resolved = parentOf(resolved);
            continue;
        }
        steps.append({ resolved, name });
        const QString next = joined(resolved, name);
        const QByteArray nextName = QFile::encodeName(next);
        struct stat info = {};
        if (::lstat(nextName.constData(), &info) != 0) {
            // Missing from here on: the last folder that exists tells when
            // the next part comes (back).
            if (finalPath)
                *finalPath = pending.isEmpty() ? next : joined(next, pending.join('/'));
            return steps;
        }
        if (S_ISLNK(info.st_mode) && linksFollowed++ < 40) {
            // The link's own text, resolved from the folder the link is in.
            QByteArray target(int(info.st_size) + 256, '\0');
            const ssize_t length =
                ::readlink(nextName.constData(), target.data(), size_t(target.size()));
            if (length <= 0 || length >= target.size())
                break;
            target.truncate(int(length));
            const QString text = QFile::decodeName(target);
            pending = text.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            if (text.startsWith(QLatin1Char('/')))
                resolved = QStringLiteral("/");
            continue;
        }
        resolved = next;
    }
    if (finalPath)
        *finalPath = resolved;
    return steps;
}

// Watches what decides the file at the path, as it is now: every folder on
// the way, for the one name in it that the path goes through, and the file.
// A folder or file that was replaced is a new inode, and gets a new watch;
// the watches of what left the path are ended. Called whenever an entry on
// the way changed, so a copy that replaced a folder is followed as it is
// being made.
void FileFollower::arm()
{
    // A folder made after the path was walked and before its parent's watch
    // was added is told by no notice: the path is walked again once the
    // watches are in place, until it stays the same. A copy being made
    // moves the path on a few times at most.
    for (int round = 0; round < 40 && !armOnce(); ++round) { }
}

bool FileFollower::armOnce()
{
    QString finalPath;
    const QList<Step> steps = stepsOfPath(followed, &finalPath);
    armedSteps = steps;
    armedPath = finalPath;
    struct stat info = {};
    const bool fileExists =
        ::stat(QFile::encodeName(finalPath).constData(), &info) == 0 && S_ISREG(info.st_mode);

    bool unwatchable = inotify < 0;
    if (inotify >= 0) {
        QHash<int, Watch> fresh;
        auto add = [&](const QString &path, quint32 mask, const Watch &watch) {
            const int wd = ::inotify_add_watch(inotify, QFile::encodeName(path).constData(), mask);
            if (wd < 0) {
                unwatchable = true; // out of watches, not readable, or gone just now: poll
                return;
            }
            Watch &entry = fresh[wd]; // one inode, one watch, whatever the names
            entry.path = watch.path;
            entry.isFile = entry.isFile || watch.isFile;
            entry.names += watch.names;
        };
        // Each folder once, with all its names: a link's folder may also be
        // on the way to its target.
        QHash<QString, Watch> folders;
        QStringList order;
        for (const Step &step : steps) {
            if (!folders.contains(step.folder))
                order.append(step.folder);
            Watch &folder = folders[step.folder];
            folder.path = step.folder;
            folder.names.append(step.name);
        }
        for (const QString &folder : std::as_const(order))
            add(folder, folderMask, folders.value(folder));
        if (fileExists)
            add(finalPath, fileMask, Watch { finalPath, true, {} });
        for (auto it = watches.cbegin(); it != watches.cend(); ++it) {
            if (!fresh.contains(it.key()))
                ::inotify_rm_watch(inotify, it.key());
        }
        watches = fresh;
    }
    const bool poll = mode == Mode::Polling || unwatchable
        || kernelCannotReport(fileExists ? finalPath : parentOf(finalPath));
    readsToPoll = poll;
    if (poll && !pollTimer.isActive())
        pollTimer.start(pollMs);
    else if (!poll && pollTimer.isActive())
        pollTimer.stop();
    if (inotify < 0)
        return true;
    QString finalNow;
    const QList<Step> stepsNow = stepsOfPath(followed, &finalNow);
    const bool fileNow =
        ::stat(QFile::encodeName(finalNow).constData(), &info) == 0 && S_ISREG(info.st_mode);
    return stepsNow == steps && finalNow == finalPath && fileNow == fileExists;
}

// Takes every notice waiting. A notice about another entry of a watched
// folder costs nothing more than reading it.
void FileFollower::readNotices()
{
    bool rearm = false; // an entry on the way changed
    bool noticed = false;
    bool done = false; // a writer closed the file, or a rename brought it whole
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += ssize_t(sizeof(struct inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) { // notices were lost: look again
                rearm = noticed = touched = true;
                continue;
            }
            const auto watch = watches.constFind(event->wd);
            if (watch == watches.cend())
                continue;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                rearm = noticed = true;
                continue;
            }
            if (!watch->isFile) {
                if (event->len == 0 || !watch->names.contains(QFile::decodeName(event->name)))
                    continue;
                if (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                    rearm = true;
                if (event->mask & IN_MOVED_TO)
                    done = true;
            }
            noticed = true;
            // A close is news only after a write: the editor's own reads
            // open the file for writing too.
            if (event->mask & IN_MODIFY)
                touched = true;
            if (event->mask & IN_CLOSE_WRITE)
                done = true;
        }
    }
    if (rearm)
        arm();
    if (!noticed)
        return;
    // An empty file just closed is most often a rewrite that has only
    // begun: it waits for the quiet period like an open writer.
    if (done && identityOf(followed, false).size > 0)
        settle();
    else
        notice(false);
}

void FileFollower::notice(bool contentTouched)
{
    touched = touched || contentTouched;
    if (!quietTimer.isActive())
        burst.start();
    const qint64 left = std::max<qint64>(longestDelayMs, quietPeriodMs) - burst.elapsed();
    quietTimer.start(int(std::clamp<qint64>(left, 0, quietPeriodMs)));
}

void FileFollower::settle()
{
    quietTimer.stop();
    if (readsToPoll)
        look(Look::Settle);
    else
        settleOn(identityOf(followed, false));
}

void FileFollower::settleOn(const Identity &now)
{
    if (!now.exists || (!touched && now == last))
        return;
    touched = false;
    last = now;
    emit changed();
}

void FileFollower::poll() { look(Look::Poll); }

void FileFollower::look(Look why)
{
    if (looking != Look::None) {
        nextLook = std::max(nextLook, why);
        return;
    }
    looking = why;
    unanswered.start();
    if (!worker)
        worker = std::make_unique<BlockingWorker>(this);
    worker->run([path = followed, self = this, why](const BlockingWorker::Tell &) {
        QString finalPath;
        const QList<Step> steps = stepsOfPath(path, &finalPath);
        const Identity now = identityOf(path, true);
        const bool remote = kernelCannotReport(parentOf(finalPath));
        return [=] { self->looked(why, steps, finalPath, remote, now); };
    });
}

void FileFollower::looked(
    Look why, const QList<Step> &steps, const QString &finalPath, bool remote, const Identity &now)
{
    looking = Look::None;
    unanswered.stop();
    if (!reachable) {
        reachable = true;
        emit reachableChanged(true);
    }
    // A path that polling alone sees may lead elsewhere by now; and where
    // the kernel's notices were given up for want of watches, they are
    // tried again. On a remote file system the walk is done again here
    // only when the look found the way changed: it answered just now.
    if (mode == Mode::Automatic && (steps != armedSteps || finalPath != armedPath || !remote))
        arm();
    switch (why) {
    case Look::Poll:
        if (now != last)
            notice(false);
        break;
    case Look::Mounts:
        if (now.exists && (now.device != last.device || now.inode != last.inode)) {
            quietTimer.stop();
            settleOn(now);
        } else {
            notice(false);
        }
        break;
    case Look::Settle:
        settleOn(now);
        break;
    case Look::None:
        break;
    }
    if (nextLook != Look::None && looking == Look::None)
        look(std::exchange(nextLook, Look::None));
}

} // namespace Blocks
