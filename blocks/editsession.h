// One window's edits on their way to the disk. Each edit is written at
// once where it can be, and synced to the disk on a thread of its own, so
// that a slow disk never holds up the window; edits made meanwhile go with
// the next save. Where another program holds the file's lock, the edits
// wait, however long that takes, and are saved the moment the lock is free,
// on top of whatever that program wrote. A change of the file made elsewhere
// is reloaded, but never while edits wait: it is looked at once they are
// saved.
#pragma once

#include "blockfile.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QTimer>

#include <functional>
#include <thread>

namespace Blocks {

class EditSession : public QObject
{
    Q_OBJECT

public:
    // How long edits wait for another program's lock before the user is
    // told that they are not saved yet: that program's save lasts as long
    // as its sync, a few hundred milliseconds on a USB stick, a hard disk or
    // NFS, and seconds when they are busy. The edits go on waiting after it.
    static constexpr int lockPatienceMs = 5000;
    // How often a waiting save tries the lock again.
    static constexpr int lockRetryMs = 20;
    // How long a sync may take before the user is told that the edit is
    // being saved: a fast disk's never flickers.
    static constexpr int slowSyncMs = 500;

    // Syncs and closes a written file's descriptor, returning 0 or an error
    // number: syncAndClose(), or for a test a stand-in that waits for it.
    using SyncFunction = std::function<int(int fd)>;

    explicit EditSession(QObject *parent = nullptr);
    ~EditSession() override;
    EditSession(const EditSession &) = delete;
    EditSession &operator=(const EditSession &) = delete;

    BlockFile::Result load(const QString &path) { return blockFile.load(path); }
    // The file as last read or written.
    const BlockFile &file() const { return blockFile; }

    // The user changed a box; blocks, given to save() next, hold the change.
    void addEdit(const BlockFile::BitEdit &edit) { edits.append(edit); }
    // Saves blocks with the edits added since the last save that reached
    // the disk. While a save waits for the lock, the blocks join it.
    void save(const QList<QByteArray> &blocks);
    // Gives up the edits waiting for the lock: the window is closing
    // without them.
    void discard();
    // Edits are waiting for another program's lock.
    bool isWaiting() const { return retry.isActive(); }
    int waitingEdits() const { return isWaiting() ? edits.size() : 0; }
    // A save is written and its sync runs.
    bool isSyncing() const { return syncing; }
    // Edits are not on the disk yet, one way or the other.
    bool isBusy() const { return isWaiting() || isSyncing(); }

    void setLockPatience(int ms) { patienceMs = ms; }
    int lockPatience() const { return patienceMs; }
    void setSyncFunction(SyncFunction function) { sync = std::move(function); }

public slots:
    // The file may have been changed by another program: reloaded now if it
    // was, or once the waiting save is done.
    void fileChanged();

signals:
    // A save is over: the edits are on the disk (Ok, Rebased, AlreadyThere)
    // or cannot be (any other status). After Rebased, Changed and
    // AlreadyThere, file() holds what another program left in the file.
    void saved(const Blocks::BlockFile::Result &result);
    // The lock has been held elsewhere for the whole patience; the edits
    // still wait, and saved() follows once they are written.
    void waitingLong();
    // Another program changed the file, which has been read again.
    void reloaded(const Blocks::BlockFile::Result &result);
    // A sync has taken longer than slowSyncMs; saved() follows when it ends.
    void syncingLong();

private:
    void trySave();
    void syncDone(int error);
    void followNoticedChange();

    BlockFile blockFile; // what was last read or written, and whether a save may write
    QList<QByteArray> latest; // the blocks the next try writes
    QList<BlockFile::BitEdit> edits; // since the last save that reached the disk
    int patienceMs = lockPatienceMs;
    QTimer retry; // runs while a save waits for the lock
    QElapsedTimer waited;
    bool toldWaiting = false;
    bool changeNoticed = false; // a change of the file came while a save waited
    SyncFunction sync;
    std::thread syncThread;
    bool syncing = false;
    BlockFile::Result written; // the save whose sync runs
    int editsSyncing = 0; // the first of edits, which that save holds
    QTimer slowSync;
};

} // namespace Blocks

Q_DECLARE_METATYPE(Blocks::BlockFile::Result)
