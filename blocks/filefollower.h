// Follows the file at a path for as long as it lives, whatever happens to
// the path: the file rewritten in place or replaced by rename, any folder on
// the way renamed, removed, made again or replaced by a copy, a link on the
// way pointing elsewhere. It only tells that the file changed; reading it is
// the caller's business.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>

class QSocketNotifier;

namespace Blocks {

class BlockingWorker;

class FileFollower : public QObject
{
    Q_OBJECT

public:
    // A writer that closes the file is done: its change is told at once.
    // One that keeps the file open is told once the file has been quiet
    // this long...
    static constexpr int quietMs = 100;
    // ...or this long after its burst began, for a file that never rests.
    static constexpr int longestDelayMs = 1000;
    // Where the kernel cannot report changes (network and FUSE file
    // systems), the file is looked at this often.
    static constexpr int pollMs = 1000;
    // A look at a polled file that has not ended after this long: the file
    // cannot be reached now (a server that stopped answering). Looks run
    // on a thread of their own, so the window never waits on one.
    static constexpr int unansweredMs = 2000;

    enum class Mode : std::uint8_t {
        Automatic, // the kernel's notices; polling where they cannot see
        Polling, // polling alone, as on a network file system
    };

    explicit FileFollower(const QString &path, QObject *parent = nullptr);
    explicit FileFollower(const QString &path, Mode mode, QObject *parent = nullptr);
    ~FileFollower() override;

    QString path() const { return followed; }
    bool isPolling() const { return pollTimer.isActive(); }
    // How long a writer that keeps the file open must leave it alone
    // (quietMs unless set, as tests do to tell a close from a pause).
    void setQuietPeriod(int ms) { quietPeriodMs = ms; }
    int quietPeriod() const { return quietPeriodMs; }
    // A change was seen, and waits until its writer is done.
    bool isSettling() const { return quietTimer.isActive(); }
    // The last look at a polled file has had no answer for unansweredMs.
    bool isReachable() const { return reachable; }
    // What is watched now: the file where it exists, and every folder whose
    // entries decide what the path names.
    QStringList watchedPaths() const;

    // One step of the way to the file: the folder, and the name in it that
    // the path goes through.
    struct Step
    {
        QString folder;
        QString name;
        bool operator==(const Step &other) const
        {
            return folder == other.folder && name == other.name;
        }
    };
    // The steps of path, every link on the way followed where it stands,
    // from the root to the file, or to the first name that is missing.
    // finalPath receives the path with every link resolved.
    static QList<Step> stepsOfPath(const QString &path, QString *finalPath);

signals:
    // The file at the path was written, replaced or made anew, and the
    // writer is done with it. Not sent while the path names no file: the
    // caller keeps what it last read.
    void changed();
    // A polled file stopped answering, or answers again. Following goes on
    // the moment it does.
    void reachableChanged(bool reachable);

private:
    struct Identity
    {
        bool exists = false;
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0, statusChanged = 0; // times in ns
        QByteArray head; // the first bytes, where the file is looked at by reading
        bool operator==(const Identity &other) const;
        bool operator!=(const Identity &other) const { return !(*this == other); }
    };
    // Where reading, the file is opened and its first bytes read, as a
    // network file system answers only an open truthfully.
    static Identity identityOf(const QString &path, bool reading);

    // What a watch is on: the file itself, or a folder and the names in it
    // that matter.
    struct Watch
    {
        QString path;
        bool isFile = false;
        QStringList names;
    };

    void arm();
    bool armOnce(); // false where the path changed while being watched
    void readNotices();
    void mountsChanged();
    void drainMountTable();
    void notice(bool contentTouched);
    void settle();
    void settleOn(const Identity &now);
    void poll();

    // What a look at a polled file is for, the strongest first.
    enum class Look : std::uint8_t { None, Poll, Mounts, Settle };
    // A look at the path and the file, on the worker: a polled file may not
    // answer for as long as its server does not.
    void look(Look why);
    void looked(Look why, const QList<Step> &steps, const QString &finalPath, bool remote,
        const Identity &now);

    QString followed;
    Mode mode;
    int inotify = -1;
    QSocketNotifier *notifier = nullptr;
    // The mount table: a mount or unmount anywhere makes no inotify notice,
    // yet may put another file at the path.
    int mountTable = -1;
    QSocketNotifier *mountNotifier = nullptr;
    QHash<int, Watch> watches; // by watch descriptor
    QList<Step> armedSteps; // the way the watches were put on
    QString armedPath;
    bool readsToPoll = false; // the file system's own caches make stat() stale
    Identity last; // the file as last reported
    bool touched = false; // the file itself was written since the last report
    int quietPeriodMs = quietMs;
    QTimer quietTimer;
    QTimer pollTimer;
    QElapsedTimer burst;
    std::unique_ptr<BlockingWorker> worker; // started with the first look
    Look looking = Look::None; // under way on the worker
    Look nextLook = Look::None; // asked for meanwhile
    QTimer unanswered; // runs while a look is under way
    bool reachable = true;
};

} // namespace Blocks
