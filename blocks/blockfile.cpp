#include "blockfile.h"

#include "bits.h"
#include "checkbytes.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Blocks {

namespace {

const char notRegularFile[] = "not a regular file";
const char unrepresentableName[] = "the name has characters this system cannot store";

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// A failure of the system call just made: its errno, and the text for it.
BlockFile::Result failure(BlockFile::Status status, int code = errno)
{
    return BlockFile::Result { status, systemError(code), code };
}

// Closes the descriptor on every early return. close() is checked only where
// something was written through it: that is where a network or FUSE file
// system reports a write it lost.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd; }
    // Hands the descriptor over: it is no longer closed here.
    int release()
    {
        const int released = fd;
        fd = -1;
        return released;
    }
    bool close()
    {
        const int result = ::close(fd); // never retried: the descriptor is gone either way
        fd = -1;
        return result == 0;
    }

private:
    int fd;
};

// O_NONBLOCK keeps a FIFO that slips in after the checks from blocking the
// window; it changes nothing for a regular file.
int openFile(const QByteArray &name, int flags)
{
    int fd;
    do
        fd = ::open(name.constData(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The length of the file open on fd, or -1 with error set when fstat()
// fails or fd is not a regular file. Asking the descriptor itself catches a
// path swapped for a FIFO or a device after it was checked. Interrupted, it is
// asked again, like every other call here but close().
qint64 regularFileLength(int fd, QString *error)
{
    struct stat info = {};
    int result;
    do
        result = ::fstat(fd, &info);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = systemError(errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = QLatin1String(notRegularFile);
        return -1;
    }
    return info.st_size;
}

// True for a path that exists as anything but a regular file: a directory, a
// FIFO, a device. Such a path is never opened.
bool isSpecialFile(const QByteArray &name)
{
    struct stat status = {};
    return ::stat(name.constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

// Reads from the descriptor's offset until size bytes are in, or the file
// ends. On an error returns false with errno set and what was read in bytes.
bool readUpTo(int fd, int size, QByteArray *bytes)
{
    bytes->resize(size);
    int done = 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes->data() + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        done += int(n);
    }
    bytes->resize(done);
    return ok;
}

// Writes all of bytes from offset 0; a short count is followed by the rest.
bool writeFromStart(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// A write lock over the block area, to take or to ask about.
struct flock writeLockOfBlockArea()
{
    struct flock area = {};
    area.l_type = F_WRLCK;
    area.l_whence = SEEK_SET;
    area.l_start = 0;
    area.l_len = blockAreaSize;
    return area;
}

// fcntl() with an open-file-description lock command, asked again when
// interrupted.
bool blockAreaLock(int fd, int command, struct flock *area)
{
    int result;
    do
        result = ::fcntl(fd, command, area);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Locks the block area for writing, as an open-file-description lock: it
// belongs to this open of the file, so two windows of one process exclude
// each other too, and it goes with the descriptor. One try: a holder's save
// lasts as long as its sync, which on slow media is seconds, and the caller
// waits for it without blocking.
bool lockBlockArea(int fd)
{
    struct flock area = writeLockOfBlockArea();
    return blockAreaLock(fd, F_OFD_SETLK, &area);
}

// The edits applied to a block area that does not hold every edited block
// whole: completed where it is the editor's own, refused (false) where it is
// another program's.
bool applyEdits(QByteArray *image, const QList<BlockFile::BitEdit> &edits, bool complete)
{
    for (const BlockFile::BitEdit &edit : edits) {
        if (!complete && image->size() < (edit.row + 1) * blockSize)
            return false;
    }
    *image = withEdits(*image, edits);
    return true;
}

bool syncData(int fd)
{
    int result;
    do
        result = ::fdatasync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Where the file could not be opened, the toolkit is still offered the read
// or the writes, so its own warning lines reach the debug stream as before.
// A save offers the blocks one by one, as the editor always has.
void offerToUnopenedFile(const QString &path, const QByteArray &image, bool reading = false)
{
    QFile file(path);
    if (path.isEmpty())
        file.open(QIODevice::ReadWrite); // fails, and warns that no name was given
    if (reading) {
        file.readAll();
        return;
    }
    QByteArray remaining = image;
    for (int row = 0; row < blockCount; ++row)
        file.write(takeBlock(remaining));
}

} // namespace

BlockFile::Result BlockFile::load(const QString &filePath)
{
    path = filePath;
    fileLength = 0;
    known.clear();
    attempted.clear();
    // A name the dialog passed on with characters this system's encoding has
    // no bytes for would be encoded as other characters: another file.
    if (path.contains(QChar::ReplacementCharacter)
        || QFile::decodeName(QFile::encodeName(path)) != path) {
        loaded = Result { Status::OpenFailed, QLatin1String(unrepresentableName) };
        return loaded;
    }
    loaded = read(true);
    if (loaded.status != Status::Ok && loaded.status != Status::ReadOnly)
        fileLength = known.size();
    if (loaded.status == Status::NoFile || loaded.status == Status::OpenFailed)
        offerToUnopenedFile(path, QByteArray(), true);
    return loaded;
}

BlockFile::Result BlockFile::reload()
{
    // A file that could not be read whole at first is never written: the
    // window keeps what it had.
    if (loaded.status != Status::Ok && loaded.status != Status::ReadOnly)
        return loaded;
    const QByteArray before = known;
    const qint64 lengthBefore = fileLength;
    Result result = read(false);
    if (result.status == Status::Ok || result.status == Status::ReadOnly) {
        attempted.clear();
        loaded = result;
        return result;
    }
    // Not readable just now (removed, or replaced by something that is not
    // a file): the window keeps the bytes last known, and the next save
    // decides what to do with the path as it then is.
    known = before;
    fileLength = lengthBefore;
    if (result.code == ENOENT)
        return Result { loaded.status, {} };
    return result;
}

bool BlockFile::isUnchanged() const
{
    const int fd = openFile(QFile::encodeName(path), O_RDONLY);
    // Gone, it holds nothing new: the next save writes it anew.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    Descriptor file(fd);
    QString error;
    const qint64 length = regularFileLength(file.get(), &error);
    QByteArray onDisk;
    if (length < 0 || !readUpTo(file.get(), blockAreaSize, &onDisk) || !isOwnState(onDisk))
        return false;
    // Past the block area only the length can tell: below it, the bytes do.
    return onDisk.size() < blockAreaSize || length == fileLength;
}

BlockFile::Result BlockFile::read(bool create)
{
    if (path.isEmpty())
        return Result { Status::NoFile, {} };
    const QByteArray name = QFile::encodeName(path);
    if (isSpecialFile(name))
        return Result { Status::OpenFailed, QLatin1String(notRegularFile) };

    // Read-only, so that whoever watches the file never sees the editor close
    // it after writing when it wrote nothing; whether a save could write is
    // asked separately.
    const int fd = openFile(name, create ? O_RDONLY | O_CREAT : O_RDONLY);
    if (fd < 0)
        return failure(Status::OpenFailed);
    Descriptor file(fd);
    const Status status = ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) == 0
        ? Status::Ok
        : Status::ReadOnly;

    QString error;
    const qint64 length = regularFileLength(file.get(), &error);
    if (length < 0)
        return Result { Status::OpenFailed, error };

    // Only the block area is read, so a file of any length loads in the same
    // time and memory.
    if (!readUpTo(file.get(), blockAreaSize, &known))
        return failure(Status::ReadFailed);
    fileLength = known.size() < blockAreaSize ? known.size() : qMax<qint64>(length, known.size());
    return Result { status, {} };
}

bool BlockFile::isLockFree() const
{
    const int fd = openFile(QFile::encodeName(path), O_RDONLY);
    if (fd < 0)
        return true; // the save itself finds out what is wrong
    Descriptor file(fd);
    struct flock area = writeLockOfBlockArea();
    return !blockAreaLock(file.get(), F_OFD_GETLK, &area) || area.l_type == F_UNLCK;
}

int syncAndClose(int fd)
{
    if (!syncData(fd)) {
        const int code = errno;
        ::close(fd); // never retried: the descriptor is gone either way
        return code;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

BlockFile::Result BlockFile::save(const QList<BitEdit> &edits)
{
    int fd = -1;
    const Result written = write(edits, &fd);
    return fd < 0 ? written : finishSave(written, syncAndClose(fd));
}

BlockFile::Result BlockFile::finishSave(const Result &written, int syncError)
{
    if (syncError != 0)
        return Result { Status::SaveFailed, systemError(syncError), syncError, written.theirs };
    known = attempted;
    attempted.clear();
    return written;
}

BlockFile::Result BlockFile::write(const QList<BitEdit> &edits, int *syncFd)
{
    *syncFd = -1;
    // A file that was not read whole holds bytes this editor never saw.
    if (loaded.status == Status::OpenFailed || loaded.status == Status::ReadFailed)
        return loaded;
    if (path.isEmpty()) {
        offerToUnopenedFile(path, withEdits(known, edits));
        return Result { Status::NoFile, {} };
    }
    const QByteArray name = QFile::encodeName(path);
    if (isSpecialFile(name))
        return Result { Status::SaveFailed, QLatin1String(notRegularFile) };

    // A file removed since it was read holds nothing to lose: it is created
    // anew, but only by this open, never over one that appeared meanwhile.
    bool created = false;
    int fd = openFile(name, O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        fd = openFile(name, O_RDWR | O_CREAT | O_EXCL);
        created = fd >= 0;
    }
    if (fd < 0) {
        const int code = errno;
        offerToUnopenedFile(path, withEdits(known, edits));
        return failure(Status::SaveFailed, code);
    }
    Descriptor file(fd);

    QString error;
    const qint64 length = regularFileLength(file.get(), &error);
    if (length < 0)
        return Result { Status::SaveFailed, error };
    // Held from the read below through the sync, released by the close.
    if (!lockBlockArea(file.get())) {
        if (errno == EAGAIN || errno == EACCES)
            return Result { Status::Busy, {}, errno };
        return failure(Status::SaveFailed);
    }

    QByteArray onDisk;
    if (!readUpTo(file.get(), blockAreaSize, &onDisk))
        return failure(Status::SaveFailed);

    // What is written is always the file as it is plus the edits: the bytes
    // last read or written where the disk still holds them (or a save of
    // this object's that failed part way), another program's where it has
    // changed them. A file created anew starts from the bytes last known.
    Status outcome = Status::Ok;
    QByteArray image = known;
    const bool theirs = !created && !isOwnState(onDisk);
    // Every outcome from here on says whether another program's bytes were
    // taken.
    const auto told = [theirs](Result result) {
        result.theirs = theirs;
        return result;
    };
    if (theirs) {
        // Another program's bytes: from now on they are what was last read.
        known = onDisk;
        attempted.clear();
        fileLength = onDisk.size() < blockAreaSize ? onDisk.size() : length;
        image = onDisk;
        if (edits.isEmpty() || !applyEdits(&image, edits, false))
            return told({ Status::Changed, {} });
        // The other program made the very changes the user made.
        if (image == onDisk)
            return told({ Status::AlreadyThere, {} });
        outcome = Status::Rebased;
    } else {
        applyEdits(&image, edits, true);
    }

    // The disk now holds exactly onDisk. Whatever the write below leaves, if
    // it fails, is a mix of these bytes and the new ones.
    known = onDisk;
    attempted = image;
    fileLength = qMax<qint64>(length, image.size()); // a write never shortens the file
    // Saved means on the disk: a write-back error shows only at the sync.
    // Until it has succeeded the disk may hold any mix of old and new bytes,
    // so the next save writes every byte again and syncs again.
    if (!writeFromStart(file.get(), image))
        return told(failure(Status::SaveFailed));
    *syncFd = file.release();
    return told({ outcome, {} });
}

// Every byte must be the one last read or written there, or the one a save
// of this object's that failed part way was putting there. A write never
// shortens the file, and never lengthens it past the longer of the two.
bool BlockFile::isOwnState(const QByteArray &onDisk) const
{
    if (onDisk == known)
        return true;
    if (onDisk.size() < known.size() || onDisk.size() > qMax(known.size(), attempted.size()))
        return false;
    for (int i = 0; i < onDisk.size(); ++i) {
        const char byte = onDisk.at(i);
        const bool wasThere = i < known.size() && known.at(i) == byte;
        const bool beingWritten = i < attempted.size() && attempted.at(i) == byte;
        if (!wasThere && !beingWritten)
            return false;
    }
    return true;
}

QList<QByteArray> splitBlocks(QByteArray bytes)
{
    QList<QByteArray> blocks;
    for (int row = 0; row < blockCount; ++row)
        blocks.append(takeBlock(bytes));
    return blocks;
}

QByteArray takeBlock(QByteArray &remaining)
{
    QByteArray block = remaining.left(blockSize);
    remaining.remove(0, block.size());
    return block;
}

QByteArray withEdits(QByteArray image, const QList<BlockFile::BitEdit> &edits)
{
    for (const BlockFile::BitEdit &edit : edits) {
        if (edit.row < 0 || edit.row >= blockCount || !isDataBit(edit.bit))
            continue;
        const int start = edit.row * blockSize;
        if (image.size() < start + blockSize) {
            QList<QByteArray> blocks = splitBlocks(image);
            completeShortBlocks(blocks, edit.row);
            image = blocks.join(QByteArray());
        }
        // In place: a whole file takes no copy of its blocks.
        char *const block = image.data() + start;
        const int at = byteIndexOfBit(edit.bit);
        block[at] = char(withBit(quint8(block[at]), edit.bit, edit.value));
        const CheckBytes check = computeCheckBytes(QByteArray::fromRawData(block, dataSize));
        block[xorByteOffset] = char(check.xorByte);
        block[parityByteOffset] = char(check.parityByte);
    }
    return image;
}

QList<int> completeShortBlocks(QList<QByteArray> &blocks, int lastRow)
{
    QList<int> completed;
    for (int row = 0; row <= lastRow && row < blocks.size(); ++row) {
        QByteArray &block = blocks[row];
        if (block.size() >= blockSize)
            continue;
        block = block.left(dataSize).leftJustified(dataSize, '\0');
        const CheckBytes check = computeCheckBytes(block);
        block.append(char(check.xorByte));
        block.append(char(check.parityByte));
        completed.append(row);
    }
    return completed;
}

} // namespace Blocks
