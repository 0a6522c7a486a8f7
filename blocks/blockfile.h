// The block file on disk: read once when a file is opened, written back
// after every edit. BlockFile is the one place that knows what the editor
// last read from the file or wrote to it, and so whether a save may write.
#pragma once

#include "layout.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace Blocks {

// One block file, kept by the window for its whole life. A save writes only
// over bytes that this object read from the file or wrote to it and still
// finds there: whatever else is in the first 400 bytes belongs to somebody
// else (another program, a disk that failed) and is never overwritten.
class BlockFile
{
public:
    enum class Status : std::uint8_t {
        Ok, // loaded or saved
        NoFile, // no path was given: nothing is read, nothing saved
        ReadOnly, // load: read whole, but the file does not open for writing
        OpenFailed, // load: nothing could be read; error says why
        ReadFailed, // load: the read stopped early; error says why
        SaveFailed, // save: not written, or not all of it; error says why
        Changed, // save: the file is not as last read or written; nothing written
        Rebased, // save: another program changed the file; the edits were saved on top
        AlreadyThere, // save: another program changed the file, edits included; nothing written
        Busy, // save: another program holds the file's lock; nothing written
    };
    struct Result
    {
        Status status = Status::Ok;
        QString error;
        int code = 0; // the system's error number behind error, 0 if none
        // A save found another program's bytes and took them as what was
        // last read (Changed, Rebased, AlreadyThere, or a failure after).
        bool theirs = false;
    };
    // A box the user ticked or cleared: data bit `bit` of block `row` made
    // `value`.
    struct BitEdit
    {
        int row = 0;
        int bit = 0;
        bool value = false;
    };

    // Reads the first 400 bytes of the file at path, however long it is. A
    // path whose file does not exist is created empty. Anything but a regular
    // file is refused unopened: reading a FIFO or a device could block or
    // never end. So is a name with characters that the file system's encoding
    // cannot represent, which would name another file. A file that could not
    // be opened or read whole is never written by save().
    Result load(const QString &path);

    // Reads the file at the loaded path again, as another program left it:
    // what is read becomes what was last read, and a save that failed and is
    // not on disk is forgotten. Nothing is created: a file that is not there
    // keeps the bytes last known, and the next save writes it anew.
    Result reload();

    // The block area as last read or written: at most 400 bytes.
    QByteArray bytes() const { return known; }
    // The file's whole length as last read or written; the bytes read when
    // the read stopped early or nothing could be read.
    qint64 length() const { return fileLength; }

    // Writes the file as it now is plus the edits, from offset 0, without
    // truncating it, and returns Ok only once they are on the disk
    // (fdatasync). Before writing, reads the first 400 bytes through the same
    // descriptor: where they are the bytes last read or written (or a mix of
    // those and a save of its own that failed part way), the edits are
    // applied to the bytes last read or written, completing any short block
    // up to the edited one. From that read to the sync the block area is
    // locked (an open-file-description lock), so two editors never
    // interleave.
    //
    // Where another program changed the file, its bytes are kept: the edits
    // are applied to the blocks as now read, each edited block's check bytes
    // recomputed, and that is saved (Rebased), all under the lock. Where the
    // file no longer holds every edited block whole, nothing is written
    // (Changed); where it holds every edit already, nothing needs to be
    // (AlreadyThere). Either way, bytes() is then the file as it now is.
    //
    // A lock held elsewhere is not waited for: the save returns Busy at once,
    // and the caller tries again (without blocking its thread). A file that
    // no longer exists is written anew from the bytes last known.
    Result save(const QList<BitEdit> &edits);

    // save() in two halves, so that the sync can run on another thread.
    // write() does all but the sync: where it wrote, *syncFd receives the
    // descriptor, still holding the lock, for syncAndClose(); then
    // finishSave() takes the written result and the sync's error number (0
    // for none) and gives the save's result. Nothing else may be called in
    // between but bytes() and length().
    Result write(const QList<BitEdit> &edits, int *syncFd);
    Result finishSave(const Result &written, int syncError);

    // Whether another program's lock keeps a save out just now. Asked through
    // a read-only descriptor, so that a wait for the lock makes no "closed
    // after writing" notice for anyone watching the file.
    bool isLockFree() const;

    // Whether the file at the loaded path is as last read or written, or as
    // a save of this object's that failed part way may have left it: its
    // first 400 bytes and its length. True for a file that is not there,
    // which holds nothing to reload.
    bool isUnchanged() const;
    // A save failed part way, or in its sync: the disk may hold any mix of
    // the bytes before it and the ones it wrote, until a save or a reload.
    bool hasFailedSave() const { return !attempted.isEmpty(); }

private:
    Result read(bool create);
    bool isOwnState(const QByteArray &onDisk) const;

    QString path;
    Result loaded;
    qint64 fileLength = 0;
    QByteArray known; // the block area as last read or written
    QByteArray attempted; // a save that failed part way: any of its bytes may be on disk
};

// Syncs the file's data to the disk (fdatasync) and closes the descriptor,
// which releases its lock. Returns 0, or the error number of the sync or the
// close. Touches nothing else: it may run on any thread.
int syncAndClose(int fd);

// The block area with the edits applied in order: each sets or clears its
// bit and recomputes its block's check bytes, completing every short block
// up to the edited one first. Edits outside the blocks are left out.
QByteArray withEdits(QByteArray image, const QList<BlockFile::BitEdit> &edits);

// The forty blocks of a block area, each up to ten bytes: the block where
// the bytes end is short, the ones after it empty.
QList<QByteArray> splitBlocks(QByteArray bytes);

// Removes the next block, up to ten bytes, from the front of remaining and
// returns it; an empty array once remaining is used up.
QByteArray takeBlock(QByteArray &remaining);

// Completes every block among blocks[0..lastRow] that holds fewer than ten
// bytes: missing data bytes become 00 and both check bytes are computed from
// the data bytes. Returns the rows it changed. Completing the blocks before an
// edit keeps every later block at its offset when the file is written back.
QList<int> completeShortBlocks(QList<QByteArray> &blocks, int lastRow);

} // namespace Blocks
