// The edit session explored rather than picked: random sequences of what the
// user, another program, the lock and the disk may do, in any order, each
// checked once it settles against a model of what the file must then hold.
//
// A sequence mixes the user's clicks (any bit, the same bit again), another
// program's writes (in place, by rename, cutting the file short, growing
// it), that program's lock taken and let go, syncs held, ended or failed,
// writes failed (through the preloaded system-call faults), change notices
// delivered late, and edits given up at a close. After it settles, the file
// must hold every edit the user made and was not told was lost, every byte
// the other program wrote unless the user changed that very bit after it,
// the other program's bytes past the block area, right check bytes for every
// block the user changed last, and the session's image must be the file.
//
// Runs are seeded: a failure prints its seed and the shortest sequence that
// still fails. BLOCKEDIT_MODEL_SECONDS sets how long to explore (20 s
// unless set; past 5 minutes raise QtTest's QTEST_FUNCTION_TIMEOUT too, in
// milliseconds), BLOCKEDIT_MODEL_SEED replays one seed.

#include "bits.h"
#include "checkbytes.h"
#include "editsession.h"
#include "layout.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

using Blocks::BlockFile;
using Blocks::EditSession;
using Status = BlockFile::Status;

namespace {

constexpr int area = Blocks::blockAreaSize;

// ---- the other program: system calls made directly, so that the preloaded
// faults, which count the program's own calls on the file, never see them.

int rawOpen(const QByteArray &path, int flags)
{
    return int(::syscall(SYS_openat, AT_FDCWD, path.constData(), flags | O_CLOEXEC, 0644));
}
void rawClose(int fd) { ::syscall(SYS_close, fd); }
bool rawWrite(const QByteArray &path, int offset, const QByteArray &bytes)
{
    const int fd = rawOpen(path, O_WRONLY | O_CREAT);
    if (fd < 0)
        return false;
    const bool ok =
        ::syscall(SYS_pwrite64, fd, bytes.constData(), bytes.size(), offset) == bytes.size();
    rawClose(fd);
    return ok;
}
bool rawTruncate(const QByteArray &path, int length)
{
    const int fd = rawOpen(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::syscall(SYS_ftruncate, fd, length) == 0;
    rawClose(fd);
    return ok;
}
QByteArray rawRead(const QByteArray &path)
{
    const int fd = rawOpen(path, O_RDONLY);
    QByteArray bytes;
    if (fd < 0)
        return bytes;
    char buffer[4096];
    for (long n; (n = ::syscall(SYS_read, fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, int(n));
    rawClose(fd);
    return bytes;
}

// The other program's lock on the block area, on an open of its own.
class OtherLock
{
public:
    ~OtherLock() { release(); }
    bool isHeld() const { return fd >= 0; }
    void take(const QByteArray &path)
    {
        if (isHeld())
            return;
        fd = rawOpen(path, O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = area;
        // The session may hold it for a sync just now: then it is not taken.
        if (fd >= 0 && ::syscall(SYS_fcntl, fd, F_OFD_SETLK, &lock) != 0)
            release();
    }
    void release()
    {
        if (fd >= 0)
            rawClose(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// ---- the disk: syncs held until the sequence ends or fails them.

class SyncGate
{
public:
    EditSession::SyncFunction function()
    {
        return [this](int fd) {
            std::unique_lock<std::mutex> guard(mutex);
            if (failNext) {
                failNext = false;
                guard.unlock();
                ::close(fd);
                return EIO;
            }
            if (!holding) {
                guard.unlock();
                return Blocks::syncAndClose(fd);
            }
            ++waiting;
            changed.notify_all();
            // Bounded: a test never hangs on its own gate.
            changed.wait_for(guard, std::chrono::seconds(20), [this] { return verdicts > 0; });
            --waiting;
            const int verdict = verdicts > 0 ? errors[--verdicts] : 0;
            guard.unlock();
            if (verdict == 0)
                return Blocks::syncAndClose(fd);
            ::close(fd);
            return verdict;
        };
    }
    void hold()
    {
        std::lock_guard<std::mutex> guard(mutex);
        holding = true;
    }
    // Ends the held sync, if any: with error, 0 for success. Without one
    // held, the next sync fails when error is not 0.
    void end(int error)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (waiting > verdicts) {
            errors[verdicts++] = error;
            changed.notify_all();
        } else if (error != 0) {
            failNext = true;
        }
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> guard(mutex);
        holding = false;
        failNext = false;
        while (waiting > verdicts && verdicts < 4)
            errors[verdicts++] = 0;
        changed.notify_all();
    }
    bool isHoldingOne()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return waiting > verdicts;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool failNext = false;
    int waiting = 0;
    int verdicts = 0;
    int errors[4] = {};
};

// ---- the preloaded faults, where the test runs with them.

const TestSupport::SyscallFaults faults;

// ---- a sequence.

enum class Kind : std::uint8_t {
    Edit, // the user clicks bit b of block a
    Write, // the other program writes bytes at offset a, in place
    Replace, // ... or writes a new file with them and renames it over
    Truncate, // ... cuts the file to a bytes
    Grow, // ... appends bytes
    Lock, // ... takes its lock
    Unlock, // ... lets it go
    HoldSyncs, // syncs from now on wait
    EndSync, // the held sync ends
    FailSync, // the held sync, or the next, fails with EIO
    FailWrite, // the next write fails (a: 0 ENOSPC, 1 EIO)
    Notice, // a change notice arrives
    Discard, // the user closes, giving up the waiting edits
};

struct Step
{
    Step(Kind kind, int a = 0, int b = 0, const QByteArray &bytes = QByteArray())
        : kind(kind)
        , a(a)
        , b(b)
        , bytes(bytes)
    {
    }

    Kind kind;
    int a;
    int b;
    QByteArray bytes;

    QString text() const
    {
        switch (kind) {
        case Kind::Edit:
            return QStringLiteral("click block %1 bit %2").arg(a).arg(b);
        case Kind::Write:
            return QStringLiteral("they write %1 at %2").arg(QString(bytes.toHex(' '))).arg(a);
        case Kind::Replace:
            return QStringLiteral("they rename a copy over it with %1 at %2")
                .arg(QString(bytes.toHex(' ')))
                .arg(a);
        case Kind::Truncate:
            return QStringLiteral("they cut it to %1 bytes").arg(a);
        case Kind::Grow:
            return QStringLiteral("they append %1").arg(QString(bytes.toHex(' ')));
        case Kind::Lock:
            return QStringLiteral("they take the lock");
        case Kind::Unlock:
            return QStringLiteral("they let the lock go");
        case Kind::HoldSyncs:
            return QStringLiteral("syncs are held");
        case Kind::EndSync:
            return QStringLiteral("the held sync ends");
        case Kind::FailSync:
            return QStringLiteral("a sync fails (EIO)");
        case Kind::FailWrite:
            return QStringLiteral("the next write fails (%1)").arg(a ? "EIO" : "ENOSPC");
        case Kind::Notice:
            return QStringLiteral("a change notice arrives");
        case Kind::Discard:
            return QStringLiteral("the waiting edits are given up");
        }
        return QString();
    }
};

QByteArray randomBytes(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// Rows and bits are drawn mostly from a few, so that the user and the other
// program meet in the same blocks, bytes and bits.
int someRow(QRandomGenerator &random)
{
    static const int hot[] = { 0, 1, 10, 39 };
    return random.bounded(3) ? hot[random.bounded(4)] : random.bounded(Blocks::blockCount);
}

QList<Step> generate(quint64 seed)
{
    const quint32 words[] = { quint32(seed), quint32(seed >> 32) };
    QRandomGenerator random(words, 2);
    QList<Step> steps;
    const int length = 4 + random.bounded(28);
    while (steps.size() < length) {
        const int roll = random.bounded(100);
        Step step(Kind::Edit);
        if (roll < 34) {
            step = Step { Kind::Edit, someRow(random),
                random.bounded(2) ? random.bounded(8) : random.bounded(64) };
        } else if (roll < 46 || (roll >= 93 && roll < 96)) {
            const int offset = someRow(random) * Blocks::blockSize + random.bounded(10);
            step = Step { roll < 46 ? Kind::Write : Kind::Replace, offset, 0,
                randomBytes(random, 1 + random.bounded(12)) };
        } else if (roll < 49) {
            step = Step { Kind::Truncate, random.bounded(area + 20) };
        } else if (roll < 53) {
            step = Step { Kind::Grow, 0, 0, randomBytes(random, 1 + random.bounded(20)) };
        } else if (roll < 60) {
            step = Step { Kind::Lock };
        } else if (roll < 67) {
            step = Step { Kind::Unlock };
        } else if (roll < 74) {
            step = Step { Kind::HoldSyncs };
        } else if (roll < 80) {
            step = Step { Kind::EndSync };
        } else if (roll < 84) {
            step = Step { Kind::FailSync };
        } else if (roll < 87) {
            step = Step { Kind::FailWrite, random.bounded(2) };
        } else if (roll < 93) {
            step = Step { Kind::Notice };
        } else {
            step = Step { Kind::Discard };
        }
        steps.append(step);
    }
    return steps;
}

// ---- the model: what the file must hold.
//
// The file as the steps would leave it done one after another, and for each
// byte who wrote it last and when. "When" is a period: the steps between two
// moments at which the session had nothing on its way to the disk. Within
// one period the session cannot tell whether the other program's write of a
// bit came before or after the user's click on it (the click waited for a
// lock, or a sync, while the program wrote), so either value is right there;
// across periods the later one must win.
class Model
{
public:
    explicit Model(const QByteArray &file)
        : ideal(file)
    {
        otherPeriod.fill(-1, area);
        otherByte.fill(0, area);
        loose.fill(false, area);
        userPeriod.fill(-1, area * 8);
        userValue.fill(false, area * 8);
        blockUserPeriod.fill(-1, Blocks::blockCount);
        blockLost.fill(false, Blocks::blockCount);
    }

    void userEdit(int row, int bit, bool value)
    {
        const int start = row * Blocks::blockSize;
        const bool whole = ideal.size() >= start + Blocks::blockSize;
        userPeriod[start * 8 + bit] = period;
        userValue[start * 8 + bit] = value;
        blockUserPeriod[row] = period;
        if (!whole) {
            // A block the other program cut short: the session completes it,
            // and every short block before it, check bytes recomputed, if it
            // has seen the cut, and reports the edit lost if not.
            for (int i = 0; i < start + Blocks::blockSize; ++i)
                loose[i] = loose.at(i) || i >= ideal.size() / Blocks::blockSize * Blocks::blockSize;
            return;
        }
        QByteArray block = ideal.mid(start, Blocks::blockSize);
        const int at = Blocks::byteIndexOfBit(bit);
        block[at] = char(Blocks::withBit(quint8(block.at(at)), bit, value));
        Blocks::storeCheckBytes(block);
        ideal.replace(start, Blocks::blockSize, block);
    }
    void otherWrite(int offset, const QByteArray &bytes)
    {
        if (ideal.size() < offset)
            ideal.append(QByteArray(offset - ideal.size(), '\0'));
        ideal.replace(offset, bytes.size(), bytes);
        for (int i = 0; i < bytes.size() && offset + i < area; ++i) {
            otherPeriod[offset + i] = period;
            otherByte[offset + i] = quint8(bytes.at(i));
            loose[offset + i] = false;
        }
    }
    // Cuts the file to length, or makes it that long with zeros. Where the
    // session completed blocks past what the model knows, the bytes kept
    // are the session's: loose.
    void otherTruncate(int length, int actual)
    {
        if (length >= ideal.size()) {
            const int kept = qMin(qMax(actual, int(ideal.size())), length);
            for (int i = int(ideal.size()); i < kept && i < area; ++i)
                loose[i] = true;
            ideal.append(QByteArray(kept - ideal.size(), '\0'));
            otherWrite(kept, QByteArray(length - kept, '\0'));
            return;
        }
        for (int i = length; i < area; ++i)
            loose[i] = true;
        ideal.truncate(length);
    }
    // The edits of this period may have been lost, and the user told so.
    void editsMayBeLost()
    {
        lostPeriods.append(period);
        for (int row = 0; row < Blocks::blockCount; ++row)
            blockLost[row] = blockLost.at(row) || blockUserPeriod.at(row) == period;
    }
    void quiet() { ++period; }
    int length() const { return ideal.size(); }

    // What is wrong with the file, or nothing.
    QString check(const QByteArray &disk) const
    {
        if (ideal.size() > area && disk.mid(area) != ideal.mid(area))
            return QStringLiteral("the bytes past the block area are %1, not %2")
                .arg(QString(disk.mid(area).toHex(' ')), QString(ideal.mid(area).toHex(' ')));
        for (int row = 0; row < Blocks::blockCount; ++row) {
            const int start = row * Blocks::blockSize;
            if (ideal.size() < start + Blocks::blockSize)
                break;
            for (int bit = 0; bit < Blocks::bitCount; ++bit) {
                const int at = start + Blocks::byteIndexOfBit(bit);
                if (loose.at(at))
                    continue;
                const int user = userPeriod.at(start * 8 + bit);
                const int other = otherPeriod.at(at);
                if (user >= other && lostPeriods.contains(user))
                    continue;
                const bool onDisk = Blocks::testBlockBit(disk.mid(start, Blocks::blockSize), bit);
                const bool expected =
                    Blocks::testBlockBit(ideal.mid(start, Blocks::blockSize), bit);
                if (user >= 0 && user == other) {
                    const bool theirs = otherByte.at(at) & Blocks::maskOfBit(bit);
                    if (onDisk == theirs || onDisk == userValue.at(start * 8 + bit))
                        continue;
                }
                if (onDisk != expected)
                    return QStringLiteral("block %1 bit %2 is %3 on the disk, not %4 (%5)")
                        .arg(row)
                        .arg(bit)
                        .arg(onDisk)
                        .arg(expected)
                        .arg(user > other ? "the user's click" : "the other program's write");
            }
            // The check bytes: computed from the data where the user changed
            // the block last, as the other program left them where it wrote
            // the block last.
            const QByteArray block = disk.mid(start, Blocks::blockSize);
            int other = -1;
            bool anyLoose = false;
            for (int i = 0; i < Blocks::blockSize; ++i) {
                other = qMax(other, otherPeriod.at(start + i));
                anyLoose = anyLoose || loose.at(start + i);
            }
            const int user = blockUserPeriod.at(row);
            if (anyLoose || block.size() < Blocks::blockSize)
                continue;
            QByteArray computed = block;
            Blocks::storeCheckBytes(computed);
            const bool lost = user >= 0 && lostPeriods.contains(user);
            for (int at = Blocks::xorByteOffset; at <= Blocks::parityByteOffset; ++at) {
                QByteArray expected;
                const char *why = "";
                if ((user < 0 || otherPeriod.at(start + at) > user) && !blockLost.at(row)) {
                    expected = ideal.mid(start + at, 1);
                    why = "the other program wrote it last";
                } else if (user > other && !lost) {
                    expected = computed.mid(at, 1);
                    why = "the user changed the block last";
                } else {
                    continue; // the user and the other program met in one period
                }
                if (block.mid(at, 1) != expected)
                    return QStringLiteral("block %1's check byte %2 is %3, not %4 (%5)")
                        .arg(row)
                        .arg(at)
                        .arg(QString(block.mid(at, 1).toHex()), QString(expected.toHex()), why);
            }
        }
        return QString();
    }

private:
    QByteArray ideal;
    int period = 0;
    QVector<int> otherPeriod; // per byte of the block area: -1 for never
    QVector<quint8> otherByte;
    QVector<bool> loose; // any value is right: cut off, or completed
    QVector<int> userPeriod; // per data bit (byte * 8 + bit)
    QVector<bool> userValue;
    QVector<int> blockUserPeriod;
    QVector<int> lostPeriods;
    QVector<bool> blockLost; // an edit of the block may have been lost
};

// ---- one run of a sequence.

class Run
{
public:
    explicit Run(const QList<Step> &steps)
        : steps(steps)
    {
    }

    // What went wrong, or nothing.
    QString go(quint64 seed)
    {
        // In memory where there is a tmpfs: thousands of runs sync thousands
        // of times, which on a disk would slow every other test's syncs.
        QTemporaryDir dir(QDir("/dev/shm").exists()
                ? QStringLiteral("/dev/shm/tst_sessionmodel-XXXXXX")
                : QDir::tempPath() + "/tst_sessionmodel-XXXXXX");
        if (!dir.isValid())
            return QStringLiteral("no temporary folder");
        path = dir.filePath(QStringLiteral("model.bin"));
        name = QFile::encodeName(path);
        QRandomGenerator random(quint32(seed ^ 0x5eed));
        QByteArray original;
        for (int row = 0; row < Blocks::blockCount; ++row)
            original += TestSupport::validBlock(randomBytes(random, Blocks::dataSize));
        if (random.bounded(2))
            original += randomBytes(random, 1 + random.bounded(30));
        TestSupport::writeFile(path, original);

        Model model(original);
        EditSession session;
        session.setSyncFunction(gate.function());
        session.setLockRetryInterval(1);
        QObject::connect(&session, &EditSession::saved, [&](const BlockFile::Result &result) {
            if (result.status == Status::Changed)
                model.editsMayBeLost();
        });
        if (session.load(path).status != Status::Ok)
            return QStringLiteral("the file did not load");

        for (const Step &step : steps) {
            apply(step, session, model);
            if (!settle(session))
                return QStringLiteral("the session did not settle after \"%1\"").arg(step.text());
            if (!session.isBusy() && !session.hasUnsavedEdits())
                model.quiet();
        }
        // Everything lets go; a notice comes, as it would from the follower;
        // a failed save is tried again, as the user's next click would.
        if (faults.loaded())
            faults.disarm();
        lock.release();
        gate.releaseAll();
        if (!settle(session))
            return QStringLiteral("the session did not settle at the end");
        // Told of every change, the session shows the file without being
        // told again.
        if (!unnoticed && !session.hasUnsavedEdits() && session.image() != rawRead(name).left(area))
            return QStringLiteral("the session shows %1 though it was told of every change, "
                                  "the disk holds %2")
                .arg(QString(session.image().toHex(' ')),
                    QString(rawRead(name).left(area).toHex(' ')));
        session.fileChanged();
        if (session.hasUnsavedEdits())
            session.save();
        if (!settle(session))
            return QStringLiteral("the session did not settle after the last save");
        session.fileChanged();
        if (session.hasUnsavedEdits())
            return QStringLiteral("edits are still not saved with nothing in the way");

        const QByteArray disk = rawRead(name);
        QString wrong = model.check(disk);
        if (wrong.isEmpty() && session.image() != disk.left(area))
            wrong =
                QStringLiteral("the session shows %1, the disk holds %2")
                    .arg(QString(session.image().toHex(' ')), QString(disk.left(area).toHex(' ')));
        return wrong;
    }

private:
    void apply(const Step &step, EditSession &session, Model &model)
    {
        if (step.kind == Kind::Write || step.kind == Kind::Replace || step.kind == Kind::Truncate
            || step.kind == Kind::Grow)
            unnoticed = true;
        else if (step.kind == Kind::Notice)
            unnoticed = false;
        switch (step.kind) {
        case Kind::Edit: {
            const QByteArray shown =
                session.image().mid(step.a * Blocks::blockSize, Blocks::blockSize);
            const bool value = !Blocks::testBlockBit(shown, step.b);
            model.userEdit(step.a, step.b, value);
            session.addEdit({ step.a, step.b, value });
            session.save();
            break;
        }
        case Kind::Write:
        case Kind::Replace: {
            QByteArray file = rawRead(name);
            const int offset = qMin(step.a, int(file.size()));
            model.otherWrite(offset, step.bytes);
            if (step.kind == Kind::Write) {
                rawWrite(name, offset, step.bytes);
                break;
            }
            file.replace(offset, step.bytes.size(), step.bytes);
            const QByteArray copy = name + ".new";
            rawWrite(copy, 0, file);
            ::rename(copy.constData(), name.constData());
            break;
        }
        case Kind::Truncate:
            model.otherTruncate(step.a, int(rawRead(name).size()));
            rawTruncate(name, step.a);
            break;
        case Kind::Grow: {
            const int end = int(rawRead(name).size());
            model.otherWrite(end, step.bytes);
            rawWrite(name, end, step.bytes);
            break;
        }
        case Kind::Lock:
            lock.take(name);
            break;
        case Kind::Unlock:
            lock.release();
            break;
        case Kind::HoldSyncs:
            gate.hold();
            break;
        case Kind::EndSync:
            gate.end(0);
            break;
        case Kind::FailSync:
            gate.end(EIO);
            break;
        case Kind::FailWrite:
            if (faults.loaded())
                faults.arm(name.constData(), step.a ? "pwrite#1:eio" : "pwrite#1:enospc");
            break;
        case Kind::Notice:
            session.fileChanged();
            break;
        case Kind::Discard:
            if (session.isWaiting()) {
                model.editsMayBeLost();
                session.discard();
            }
            break;
        }
    }

    // Runs the event loop until the session rests: idle, waiting for the
    // other program's lock, or syncing at the gate. Bounded.
    bool settle(EditSession &session)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            QCoreApplication::processEvents();
            const bool rests = session.isSyncing() ? gate.isHoldingOne()
                : session.isWaiting()              ? lock.isHeld()
                                                   : true;
            if (rests)
                return true;
            QThread::usleep(50);
        }
        return false;
    }

    QList<Step> steps;
    QString path;
    QByteArray name;
    SyncGate gate;
    OtherLock lock;
    bool unnoticed = false; // the other program wrote since the last notice
};

QString describe(const QList<Step> &steps)
{
    QString text;
    for (int i = 0; i < steps.size(); ++i)
        text += QStringLiteral("\n  %1. %2").arg(i + 1).arg(steps.at(i).text());
    return text;
}

// The shortest sequence found that still fails: steps dropped one at a time
// while it does, then again; within a bounded number of runs and a minute.
QList<Step> shrink(QList<Step> steps, quint64 seed, QString *failure)
{
    QElapsedTimer spent;
    spent.start();
    int runs = 0;
    const auto more = [&] { return runs < 400 && spent.elapsed() < 60000; };
    for (bool shorter = true; shorter && more();) {
        shorter = false;
        for (int i = int(steps.size()) - 1; i >= 0 && more(); --i) {
            QList<Step> fewer = steps;
            fewer.removeAt(i);
            ++runs;
            const QString why = Run(fewer).go(seed);
            if (!why.isEmpty()) {
                steps = fewer;
                *failure = why;
                shorter = true;
            }
        }
    }
    return steps;
}

} // namespace

class TestSessionModel : public QObject
{
    Q_OBJECT

private slots:
    void explore();
};

void TestSessionModel::explore()
{
    if (!faults.loaded())
        qInfo("Running without the preloaded faults: no write fails");
    const qint64 seconds = qEnvironmentVariableIsSet("BLOCKEDIT_MODEL_SECONDS")
        ? qEnvironmentVariableIntValue("BLOCKEDIT_MODEL_SECONDS")
        : 20;
    const bool replay = qEnvironmentVariableIsSet("BLOCKEDIT_MODEL_SEED");
    quint64 seed = replay ? qgetenv("BLOCKEDIT_MODEL_SEED").toULongLong()
                          : quint64(QDateTime::currentMSecsSinceEpoch());
    QElapsedTimer spent;
    spent.start();
    int runs = 0;
    do {
        const QList<Step> steps = generate(seed);
        QString failure = Run(steps).go(seed);
        ++runs;
        if (!failure.isEmpty()) {
            const QList<Step> shortest = shrink(steps, seed, &failure);
            QString message = QStringLiteral("seed %1 (BLOCKEDIT_MODEL_SEED=%1 replays it): ");
            message = message.arg(seed) + failure + QStringLiteral(", after:") + describe(shortest);
            QFAIL(qPrintable(message));
        }
        ++seed;
    } while (!replay && spent.elapsed() < seconds * 1000);
    qInfo("%d sequences explored in %lld ms, seeds up to %llu", runs, spent.elapsed(), seed - 1);
}

QTEST_GUILESS_MAIN(TestSessionModel)
#include "tst_sessionmodel.moc"
