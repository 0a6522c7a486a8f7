// One window's edits on their way to the disk. The session holds the one
// image of the file: the file as last read or written, plus the user's edits
// that are not on the disk yet. Every save writes the file as it is then,
// plus those edits, so no save brings back bytes another program replaced.
//
// Each edit is written at once where it can be, and synced to the disk, on a
// worker thread, so that neither a slow disk nor a server that stopped
// answering ever holds up the window; edits made meanwhile go with the next
// save. Where another program holds the file's
// lock, the edits wait, however long that takes, and are saved the moment
// the lock is free. A change of the file made elsewhere is reloaded, but
// never while edits are on their way: it is looked at once they are saved.
// Edits whose save failed stay in the image, and go with the next save.
#pragma once

#include "blockfile.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace Blocks {

class BlockingWorker;

class EditSession : public QObject
{
    Q_OBJECT

public:
    // How long edits wait for another program's lock before the user is
    // told that they are not saved yet: that program's save lasts as long
    // as its sync, a few hundred milliseconds on a USB stick, a hard disk or
    // NFS, and seconds when they are busy. The edits go on waiting after it.
    static constexpr int lockPatienceMs = 5000;
    // How often a waiting save looks whether the lock is free.
    static constexpr int lockRetryMs = 20;
    // How long a sync may take before the user is told that the edit is
    // being saved: a fast disk's never flickers.
    static constexpr int slowSyncMs = 500;

    // How long a save may go without an answer from the file before the
    // user is told that the file cannot be reached: on a network file
    // system whose server stopped answering, the save waits until it does.
    static constexpr int unansweredMs = 2000;

    // How long the end of a session waits for a sync that has not ended.
    static constexpr int endWaitMs = 1000;

    // Syncs and closes a written file's descriptor, returning 0 or an error
    // number: syncAndClose(), or for a test a stand-in that waits for it.
    using SyncFunction = std::function<int(int fd)>;

    explicit EditSession(QObject *parent = nullptr);
    // Waits at most endWaitMs for a sync: one that does not end by then is
    // left to end on its own, and what it reports is dropped.
    ~EditSession() override;
    EditSession(const EditSession &) = delete;
    EditSession &operator=(const EditSession &) = delete;

    BlockFile::Result load(const QString &path);
    // The file as last read or written.
    const BlockFile &file() const { return blockFile; }
    // What the window shows: the file as last read or written, with the
    // edits not on the disk yet.
    QByteArray image() const { return withEdits(blockFile.bytes(), edits); }
    // Block row of the image: up to ten bytes.
    QByteArray block(int row) const
    {
        const QByteArray bytes = edits.isEmpty() ? blockFile.bytes() : image();
        return bytes.mid(row * blockSize, blockSize);
    }

    // The user changed a box; save() writes it.
    void addEdit(const BlockFile::BitEdit &edit) { edits.append(edit); }
    // Saves the edits not on the disk yet. While a save waits for the lock,
    // or syncs, they join the next one.
    void save();
    // Gives up the edits that are not on their way to the disk (waiting for
    // the lock, or left by a failed save): the window closes without them.
    void discard();
    // Edits are waiting for another program's lock.
    bool isWaiting() const { return retry.isActive(); }
    int waitingEdits() const { return isWaiting() ? int(edits.size()) : 0; }
    // A save is under way on the worker: being written, or its sync runs.
    bool isSyncing() const { return inFlight && !isWaiting(); }
    // Edits are on their way to the disk, one way or the other.
    bool isBusy() const { return isWaiting() || inFlight; }
    // Edits are in the image but not on the disk, and no save is under way
    // for them: their save failed.
    bool hasUnsavedEdits() const { return !isBusy() && !edits.isEmpty(); }

    void setLockPatience(int ms) { patienceMs = ms; }
    int lockPatience() const { return patienceMs; }
    void setLockRetryInterval(int ms) { retry.setInterval(ms); }
    void setSyncFunction(SyncFunction function) { sync = std::move(function); }

public slots:
    // The file may have been changed by another program: reloaded now if it
    // was, or once the save under way is done.
    void fileChanged();

signals:
    // A save is over: the edits are on the disk (Ok, Rebased, AlreadyThere)
    // or cannot be (Changed: given up), or are not yet (any other status:
    // they stay in the image for the next save). After Rebased, Changed and
    // AlreadyThere, file() holds what another program left in the file.
    void saved(const Blocks::BlockFile::Result &result);
    // The lock has been held elsewhere for the whole patience; the edits
    // still wait, and saved() follows once they are written.
    void waitingLong();
    // Another program changed the file, which has been read again.
    void reloaded(const Blocks::BlockFile::Result &result);
    // A sync has taken longer than slowSyncMs; saved() follows when it ends.
    void syncingLong();
    // The file has not answered a save for unansweredMs, as a network file
    // system's whose server stopped: the edits wait, and saved() follows
    // once it answers.
    void unreachable();

private:
    void trySave();
    void syncStarted();
    void saveDone(const BlockFile &file, BlockFile::Result result, bool wrote, int error);
    void endWait();
    void followNoticedChange();

    BlockFile blockFile; // what was last read or written, and whether a save may write
    QList<BlockFile::BitEdit> edits; // not on the disk yet, oldest first
    int patienceMs = lockPatienceMs;
    QTimer retry; // runs while a save waits for the lock
    QElapsedTimer waited;
    bool toldWaiting = false;
    bool changeNoticed = false; // a change of the file came while a save was under way
    SyncFunction sync;
    // One worker for every save, started with the first.
    std::unique_ptr<BlockingWorker> worker;
    bool inFlight = false; // a save is on the worker
    int editsSyncing = 0; // the first of edits, which that save holds
    bool givenUp = false; // discard() came while it was under way
    QTimer slowSync { this }; // a child named "slowSync", which a test can find
    QTimer unanswered; // runs until the save under way hears from the file
};

} // namespace Blocks

Q_DECLARE_METATYPE(Blocks::BlockFile::Result)
