// Follows the file at a path for as long as it lives, whatever happens to
// the path: the file rewritten in place or replaced by rename, its folder
// removed and made again, a link on the way pointing elsewhere. It only
// tells that the file changed; reading it is the caller's business.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>

class QFileSystemWatcher;

namespace Blocks {

class FileFollower : public QObject
{
    Q_OBJECT

public:
    // A burst of notices (a truncate and then a write, a rename dance) is
    // one change: it is reported once the path has been quiet this long...
    static constexpr int quietMs = 100;
    // ...or this long after the burst began, for a file that never rests.
    static constexpr int longestDelayMs = 1000;
    // Where the kernel cannot report changes (network and FUSE file
    // systems), the path is looked at this often.
    static constexpr int pollMs = 1000;

    enum class Mode : std::uint8_t {
        Automatic, // the kernel's watches; polling where they cannot see
        Polling, // polling alone, as on a network file system
    };

    explicit FileFollower(const QString &path, QObject *parent = nullptr);
    explicit FileFollower(const QString &path, Mode mode, QObject *parent = nullptr);
    ~FileFollower() override;

    QString path() const { return followed; }
    bool isPolling() const { return pollTimer.isActive(); }
    // What is watched now: the file where it exists, and the folders whose
    // entries decide what the path names.
    QStringList watchedPaths() const;

    // The folders whose entries decide what path names: the folder of every
    // symbolic link met on the way, the folder of the final name and the one
    // that holds it or, where a part of the path is missing, the last folder
    // that exists.
    // finalPath receives the path with every link resolved.
    static QStringList foldersOfPath(const QString &path, QString *finalPath);

signals:
    // The file at the path was written, replaced or made anew, and the
    // burst of notices about it is over. Not sent while the path names no
    // file: the caller keeps what it last read.
    void changed();

private:
    struct Identity
    {
        bool exists = false;
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0, statusChanged = 0; // times in ns
        bool operator==(const Identity &other) const;
        bool operator!=(const Identity &other) const { return !(*this == other); }
    };
    static Identity identityOf(const QString &path, bool followLinks = true);

    void arm();
    void notice(bool contentTouched);
    void settle();
    void poll();

    QString followed;
    Mode mode;
    QFileSystemWatcher *watcher = nullptr;
    QHash<QString, Identity> armed; // each watched path, as it was when watched
    Identity last; // the file as last reported
    bool touched = false; // the file itself was written since the last report
    QTimer quietTimer;
    QTimer pollTimer;
    QElapsedTimer burst;
};

} // namespace Blocks
