#include "filefollower.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

} // namespace

bool FileFollower::Identity::operator==(const Identity &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode
        && size == other.size && modified == other.modified && statusChanged == other.statusChanged;
}

FileFollower::Identity FileFollower::identityOf(const QString &path, bool followLinks)
{
    struct stat info = {};
    const QByteArray name = QFile::encodeName(path);
    Identity identity;
    if ((followLinks ? ::stat(name.constData(), &info) : ::lstat(name.constData(), &info)) != 0)
        return identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.statusChanged = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return identity;
}

FileFollower::FileFollower(const QString &path, QObject *parent)
    : FileFollower(path, Mode::Automatic, parent)
{
}

FileFollower::FileFollower(const QString &path, Mode mode, QObject *parent)
    : QObject(parent)
    , followed(QFileInfo(path).absoluteFilePath())
    , mode(mode)
    , last(identityOf(followed))
{
    quietTimer.setSingleShot(true);
    connect(&quietTimer, &QTimer::timeout, this, &FileFollower::settle);
    connect(&pollTimer, &QTimer::timeout, this, &FileFollower::poll);
    if (mode == Mode::Automatic) {
        watcher = new QFileSystemWatcher(this);
        // The file itself: its bytes may have changed. A folder: an entry
        // came, went or was renamed, which matters only if the path now
        // names another file.
        connect(watcher, &QFileSystemWatcher::fileChanged, this, [this] { notice(true); });
        connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { notice(false); });
    }
    arm();
}

FileFollower::~FileFollower() = default;

QStringList FileFollower::watchedPaths() const
{
    return watcher ? watcher->files() + watcher->directories() : QStringList();
}

QStringList FileFollower::foldersOfPath(const QString &path, QString *finalPath)
{
    // Walked a name at a time, as the kernel resolves it, so that a link
    // anywhere on the way is met where it stands.
    QStringList pending = QDir::cleanPath(QFileInfo(path).absoluteFilePath())
                              .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList folders;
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
        const QString next = joined(resolved, name);
        struct stat info = {};
        if (::lstat(QFile::encodeName(next).constData(), &info) != 0) {
            // Missing from here on: the last folder that exists tells when
            // the next part comes (back).
            folders.append(resolved);
            if (finalPath)
                *finalPath = pending.isEmpty() ? next : joined(next, pending.join('/'));
            folders.removeDuplicates();
            return folders;
        }
        if (S_ISLNK(info.st_mode) && linksFollowed++ < 40) {
            folders.append(resolved); // the link may be replaced, or point elsewhere
            const QString target = QFile::symLinkTarget(next);
            if (target.isEmpty())
                break;
            pending = QDir::cleanPath(target).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            resolved = QStringLiteral("/"); // symLinkTarget() gives an absolute path
            continue;
        }
        resolved = next;
    }
    // The file's folder, and the folder that holds it: a folder renamed
    // away is told only to its parent.
    folders.append(parentOf(resolved));
    folders.append(parentOf(parentOf(resolved)));
    if (finalPath)
        *finalPath = resolved;
    folders.removeDuplicates();
    return folders;
}

// Watches what decides the file at the path, as it is now. inotify ends a
// watch with the file or folder it was on, and a path that names another
// file needs a watch on that one: whatever changed is watched afresh.
void FileFollower::arm()
{
    QString finalPath;
    QStringList wanted = foldersOfPath(followed, &finalPath);
    const bool fileExists = identityOf(finalPath, false).exists;
    if (fileExists)
        wanted.prepend(finalPath);

    bool unwatchable = false;
    if (watcher) {
        const QStringList watched = watchedPaths();
        for (auto it = armed.begin(); it != armed.end();) {
            const Identity now = identityOf(it.key());
            const bool same = now.exists && now.device == it->device && now.inode == it->inode;
            if (wanted.contains(it.key()) && same && watched.contains(it.key())) {
                ++it;
                continue;
            }
            if (watched.contains(it.key()))
                watcher->removePath(it.key());
            it = armed.erase(it);
        }
        for (const QString &path : std::as_const(wanted)) {
            if (armed.contains(path))
                continue;
            if (watcher->addPath(path))
                armed.insert(path, identityOf(path));
            else
                unwatchable = true; // out of watches, or gone just now: poll
        }
    }
    const bool poll = mode == Mode::Polling || unwatchable
        || kernelCannotReport(fileExists ? finalPath : parentOf(finalPath));
    if (poll && !pollTimer.isActive())
        pollTimer.start(pollMs);
    else if (!poll && pollTimer.isActive())
        pollTimer.stop();
}

void FileFollower::notice(bool contentTouched)
{
    touched = touched || contentTouched;
    if (!quietTimer.isActive())
        burst.start();
    const qint64 left = longestDelayMs - burst.elapsed();
    quietTimer.start(int(std::clamp<qint64>(left, 0, quietMs)));
}

// The burst is over. A notice about some other entry of a watched folder
// costs this one stat and no more, unless a watch ended with what it was on.
void FileFollower::settle()
{
    const Identity now = identityOf(followed);
    const QStringList watched = watchedPaths();
    bool watchEnded = !now.exists || now != last;
    for (auto it = armed.cbegin(); !watchEnded && it != armed.cend(); ++it)
        watchEnded = !watched.contains(it.key());
    if (watchEnded && watcher)
        arm();
    if (!now.exists || (!touched && now == last))
        return;
    touched = false;
    last = now;
    emit changed();
}

void FileFollower::poll()
{
    if (identityOf(followed) != last)
        notice(false);
}

} // namespace Blocks
