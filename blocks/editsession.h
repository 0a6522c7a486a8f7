// One window's edits on their way to the disk. Each edit is saved at once
// where it can be. Where another program holds the file's lock, the edits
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

    explicit EditSession(QObject *parent = nullptr);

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

    void setLockPatience(int ms) { patienceMs = ms; }
    int lockPatience() const { return patienceMs; }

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

private:
    void trySave();

    BlockFile blockFile; // what was last read or written, and whether a save may write
    QList<QByteArray> latest; // the blocks the next try writes
    QList<BlockFile::BitEdit> edits; // since the last save that reached the disk
    int patienceMs = lockPatienceMs;
    QTimer retry; // runs while a save waits for the lock
    QElapsedTimer waited;
    bool toldWaiting = false;
    bool changeNoticed = false; // a change of the file came while a save waited
};

} // namespace Blocks

Q_DECLARE_METATYPE(Blocks::BlockFile::Result)
