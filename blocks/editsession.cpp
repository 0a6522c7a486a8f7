#include "editsession.h"

#include "blockingworker.h"

#include <algorithm>

namespace Blocks {

EditSession::EditSession(QObject *parent)
    : QObject(parent)
    , sync(syncAndClose)
{
    qRegisterMetaType<BlockFile::Result>();
    retry.setInterval(lockRetryMs);
    connect(&retry, &QTimer::timeout, this, [this] {
        if (!inFlight)
            trySave();
    });
    slowSync.setObjectName(QStringLiteral("slowSync"));
    slowSync.setSingleShot(true);
    slowSync.setInterval(slowSyncMs);
    connect(&slowSync, &QTimer::timeout, this, &EditSession::syncingLong);
    unanswered.setSingleShot(true);
    unanswered.setInterval(unansweredMs);
    connect(&unanswered, &QTimer::timeout, this, &EditSession::unreachable);
}

// A sync on an ordinary disk ends within milliseconds, and whoever opens the
// file next finds its lock let go. One that does not end (a dying USB stick,
// a hard NFS mount whose server left) holds up whoever ends the session no
// longer than endWaitMs: the worker finishes it alone.
EditSession::~EditSession()
{
    if (worker)
        worker->end(endWaitMs);
}

BlockFile::Result EditSession::load(const QString &path)
{
    edits.clear();
    return blockFile.load(path);
}

void EditSession::save()
{
    // An edit made while a save waits for the lock, or while one is under
    // way, joins the next save.
    if (!isBusy())
        trySave();
}

// Everything a save does with the file runs on the worker: on a network
// file system whose server stopped answering, even the look at the lock
// blocks until it answers again. The worker saves a copy of the file as
// last read or written, with the edits as they are now; the session takes
// that copy back with the outcome. Meanwhile nothing here changes the file
// object: edits wait in the list, and a change noticed waits for the end.
void EditSession::trySave()
{
    inFlight = true;
    editsSyncing = int(edits.size());
    unanswered.start();
    if (!worker)
        worker = std::make_unique<BlockingWorker>(this);
    worker->run([file = blockFile, edits = edits, sync = sync, self = this](
                    const BlockingWorker::Tell &tell) mutable {
        // While another program holds the lock, the lock is only looked at:
        // trying it takes a descriptor open for writing, and each close of
        // one is news to everyone who watches the file.
        BlockFile::Result result;
        int error = 0;
        bool wrote = false;
        if (!file.isLockFree()) {
            result.status = BlockFile::Status::Busy;
        } else {
            int fd = -1;
            result = file.write(edits, &fd);
            if (fd >= 0) {
                // The medium answered; a long sync is a slow disk.
                tell([self] { self->syncStarted(); });
                wrote = true;
                error = sync(fd);
            }
        }
        return [self, file, result, wrote, error] { self->saveDone(file, result, wrote, error); };
    });
}

// Written: a wait for the lock is over, and the medium answers.
void EditSession::syncStarted()
{
    endWait();
    unanswered.stop();
    slowSync.start();
}

void EditSession::saveDone(const BlockFile &file, BlockFile::Result result, bool wrote, int error)
{
    using Status = BlockFile::Status;
    inFlight = false;
    unanswered.stop();
    slowSync.stop();
    blockFile = file;
    const int handed = std::min(editsSyncing, int(edits.size()));
    editsSyncing = 0;
    if (result.status == Status::Busy && givenUp)
        edits.erase(edits.begin(), edits.begin() + handed);
    givenUp = false;
    if (result.status == Status::Busy && edits.isEmpty()) { // given up meanwhile
        endWait();
        followNoticedChange();
        return;
    }
    if (result.status == Status::Busy) { // the lock is held elsewhere
        if (!isWaiting()) {
            waited.start();
            retry.start();
        }
        if (!toldWaiting && waited.elapsed() >= patienceMs) {
            toldWaiting = true;
            emit waitingLong();
        }
        return;
    }
    endWait();
    if (wrote)
        result = blockFile.finishSave(result, error);
    // The edits handed over are on the disk now, or were there already, or
    // no longer have room in the file: done with. A failed save's stay in
    // the image, and go with the next; the next save writes every byte again.
    const bool newer = edits.size() > handed;
    const bool done = wrote
        ? error == 0
        : result.status == Status::AlreadyThere || result.status == Status::Changed;
    if (done)
        edits.erase(edits.begin(), edits.begin() + handed);
    emit saved(result);
    if (newer && !isBusy()) {
        trySave();
        return;
    }
    followNoticedChange();
}

void EditSession::endWait()
{
    retry.stop();
    toldWaiting = false;
}

void EditSession::followNoticedChange()
{
    if (changeNoticed && !isBusy()) {
        changeNoticed = false;
        fileChanged();
    }
}

void EditSession::discard()
{
    // The edits of a save under way are written unless it finds the lock
    // held: then they are given up with the rest, as if they had waited.
    const bool waitingNow = isWaiting();
    givenUp = inFlight;
    endWait();
    edits.erase(
        edits.begin() + (waitingNow ? 0 : std::min(editsSyncing, int(edits.size()))), edits.end());
    // A failed save of the edits given up may have left its bytes: the
    // image is the file as it is.
    changeNoticed = changeNoticed || blockFile.hasFailedSave();
    followNoticedChange();
}

void EditSession::fileChanged()
{
    if (isBusy()) {
        changeNoticed = true;
        return;
    }
    // The window's own saves, and changes that leave the blocks and the
    // length alone, need no reload; but with no edits left to write again,
    // what a failed save left is read as it is.
    if (blockFile.isUnchanged() && (!edits.isEmpty() || !blockFile.hasFailedSave()))
        return;
    emit reloaded(blockFile.reload());
}

} // namespace Blocks
