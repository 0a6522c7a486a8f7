// How fast an edit and a load are, measured against the floor of the same
// work done bare. Prints figures and ratios; it never fails on a time.
//
//   edit:  one box flip through the real window (slot, bit change, check
//          bytes, three cells, save of 400 bytes), trace lines sent to a
//          discarding handler, against open + one 400-byte write + close,
//          raw and through QFile, and with the sync a save makes; then where
//          the edit's time goes.
//   load:  reading a 400-byte file and filling the 40 x 74 grid as the
//          window does, against filling a bare QTableWidget of the same size
//          with the same kinds of items.
//   follow: the delay from another program's write to the window showing
//          it: a write whose writer closes the file, and one whose writer
//          keeps it open (the kernel's notices); the follower telling it
//          where it polls, as on a network file system, and on a real sshfs
//          mount where sshfs is installed, and how long a click takes to
//          be drawn there while the server is stopped; and the clicks lost
//          while another program rewrites other blocks fifty times a second,
//          and while it holds the file's lock past the window's patience.
//
// Usage: bench_blockedit [--quick]   (run with QT_QPA_PLATFORM=offscreen)

#include "blockfile.h"
#include "blockgrid.h"
#include "checkbytes.h"
#include "editsession.h"
#include "filefollower.h"
#include "mainwindow.h"
#include "mounts.h"
#include "testsupport.h"

#include <QApplication>
#include <QBitArray>
#include <QColor>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int rounds = 15;
int editsPerRound = 400;
int loadsPerRound = 20;

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// Median over the rounds of the time of one operation, in microseconds.
double measure(int perRound, const std::function<void()> &operation)
{
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < perRound; ++i)
            operation();
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0 / perRound);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

QByteArray sampleFile()
{
    QByteArray bytes;
    for (int row = 0; row < Blocks::blockCount; ++row)
        bytes += TestSupport::validBlock(QByteArray::number(row * 2654435761u, 16).left(8));
    return bytes;
}

void rawWrite(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_RDWR);
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        qFatal("raw write failed");
    ::close(fd);
}

// The floor of a save that is on the disk when it returns.
void rawSyncedWrite(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_RDWR);
    if (fd < 0 || ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size()
        || ::fdatasync(fd) != 0)
        qFatal("raw synced write failed");
    ::close(fd);
}

void qfileWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.write(bytes) != bytes.size())
        qFatal("QFile write failed");
    file.close();
}

// The load as the window performs it: read, split, trace, one row per block.
void loadLikeTheWindow(const QString &path)
{
    QTableWidget table;
    table.horizontalHeader()->setDefaultSectionSize(25);
    table.setColumnCount(BlockGrid::columnCount);
    qDebug() << path;
    BlockGrid::labelColumns(&table);
    Blocks::BlockFile file;
    file.load(path);
    qDebug() << file.length();
    const QFont hexFont = BlockGrid::hexCellFont(&table);
    QByteArray remaining = file.bytes();
    for (int row = 0; row < Blocks::blockCount; ++row) {
        const QByteArray block = Blocks::takeBlock(remaining);
        qDebug() << block.toHex();
        BlockGrid::appendBlockRow(&table, block, hexFont);
    }
}

// The same grid filled the plainest way: same size, same kinds of items.
void fillBareGrid(const QByteArray &bytes, const QFont &font)
{
    QTableWidget table(40, 74);
    const QColor grey(228, 228, 228);
    for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 10; ++col) {
            auto *item =
                new QTableWidgetItem(QString::number(quint8(bytes.at(row * 10 + col)), 16));
            item->setFont(font);
            table.setItem(row, col, item);
        }
        for (int bit = 0; bit < 64; ++bit) {
            auto *item = new QTableWidgetItem;
            item->setData(
                Qt::CheckStateRole, (bytes.at(row * 10 + bit / 8) >> (7 - bit % 8)) & 1 ? 2 : 0);
            if ((bit / 8) % 2 == 0)
                item->setData(Qt::BackgroundRole, grey);
            table.setItem(row, 10 + bit, item);
        }
    }
}

// The nine trace lines of one edit, with values of the same kinds.
void traceLinesOfAnEdit(int row, const QByteArray &block)
{
    QBitArray bits(8);
    qDebug() << Q_FUNC_INFO << row << 10;
    qDebug() << Q_FUNC_INFO << row << 0 << true;
    qDebug() << row << 0 << 7 << block.at(0);
    qDebug() << bits;
    bits.setBit(7);
    qDebug() << bits << bits.isEmpty() << bits.isNull() << bits.count(true);
    qDebug() << "c01" << block.size() << 0;
    qDebug() << QStringLiteral("%1").arg(QString::fromUtf8(block.left(1)));
    qDebug() << "c02" << block.size();
    qDebug() << Q_FUNC_INFO << block.toHex() << row;
}

// Peak resident memory, in KiB, of a fresh process of this program that only
// loads the file at path.
long peakMemoryOfLoad(const char *self, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, "--load-only", name.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0)
        qFatal("the load in a child process failed");
    return usage.ru_maxrss;
}

void row(const char *what, double micros, double floor)
{
    std::printf("  %-46s %9.2f us  %6.2fx\n", what, micros, micros / floor);
}

// Median and worst of the delays, in milliseconds.
struct Delays
{
    double median = 0, worst = 0;
};

Delays summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? Delays() : Delays { samples[samples.size() / 2], samples.back() };
}

// From another program's write to the grid showing it, through the window's
// own follower: each round writes new bytes into block 3 in place, a moment
// after the last.
Delays delaysToTheGrid(QTableWidget *table, int count, char first,
    const std::function<void(const QByteArray &)> &write)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const QByteArray block = TestSupport::validBlock(QByteArray(1, char(first + i % 32)));
        QTest::qWait(Blocks::FileFollower::longestDelayMs / 4);
        QElapsedTimer delay;
        write(block);
        delay.start();
        const QString shown = BlockGrid::hexText(quint8(block.at(0)));
        while (table->item(3, 0)->text() != shown && delay.elapsed() < 5000)
            QTest::qWait(1);
        samples.push_back(double(delay.nsecsElapsed()) / 1e6);
    }
    return summarise(samples);
}

// A writer that closes the file after each write.
Delays reloadDelays(const QString &path, QTableWidget *table, int count)
{
    QByteArray bytes = TestSupport::readFile(path);
    return delaysToTheGrid(table, count, 0x40, [&](const QByteArray &block) {
        bytes.replace(30, 10, block);
        TestSupport::writeFile(path, bytes);
    });
}

// A writer that keeps the file open: told once it is quiet.
Delays heldOpenDelays(const QString &path, QTableWidget *table, int count)
{
    QFile writer(path);
    if (!writer.open(QIODevice::ReadWrite))
        qFatal("cannot open the file to write it");
    return delaysToTheGrid(table, count, 0x20, [&](const QByteArray &block) {
        writer.seek(30);
        writer.write(block);
        writer.flush();
    });
}

// A change made on the server side of a default sshfs mount, to the
// follower telling it; why not, where no mount can be made here.
Delays sshfsDelays(int count, QString *why)
{
    QTemporaryDir dir;
    TestSupport::SshfsMount sshfs(dir.path());
    if (!sshfs.start(why))
        return {};
    const QString onServer = sshfs.serverFolder() + QStringLiteral("/f.bin");
    TestSupport::writeFile(onServer, QByteArray(400, 'o'));
    Blocks::FileFollower follower(sshfs.mountPoint() + QStringLiteral("/f.bin"));
    QSignalSpy told(&follower, &Blocks::FileFollower::changed);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        QTest::qWait(137 * (i % 7));
        QElapsedTimer delay;
        TestSupport::writeFile(onServer, QByteArray(400, char('a' + i % 26)));
        delay.start();
        if (!told.wait(25000)) {
            *why = QStringLiteral("a change on the server was not told within 25 s");
            return {};
        }
        samples.push_back(double(delay.nsecsElapsed()) / 1e6);
    }
    return summarise(samples);
}

// Clicks in a window on a file of an sshfs mount, to drawn: with the server
// answering, and with the sshfs process stopped (a connection that hangs)
// once the follower's look waits on it, so that every click's save waits
// too. Why not, where no mount can be made here.
struct StoppedServer
{
    Delays answering, stopped;
};

StoppedServer clicksBesideAStoppedServer(int clicks, QString *why)
{
    QTemporaryDir dir;
    TestSupport::SshfsMount sshfs(dir.path());
    if (!sshfs.start(why))
        return {};
    const QString onServer = sshfs.serverFolder() + QStringLiteral("/f.bin");
    QByteArray bytes;
    for (int row = 0; row < Blocks::blockCount; ++row)
        bytes += TestSupport::validBlock(QByteArray(8, '\0'));
    TestSupport::writeFile(onServer, bytes);
    auto window = TestSupport::openWindow(sshfs.mountPoint() + QStringLiteral("/f.bin"));
    QTableWidget *table = TestSupport::gridOf(window.get());
    auto *follower = window->findChild<Blocks::FileFollower *>();
    auto *session = window->findChild<Blocks::EditSession *>();
    const auto drawn = [&](int row) {
        std::vector<double> samples;
        for (int click = 0; click < clicks; ++click) {
            QTableWidgetItem *box = table->item(row, 10 + click % 64);
            QElapsedTimer delay;
            delay.start();
            box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            QCoreApplication::processEvents(); // the turn in which it is painted
            samples.push_back(double(delay.nsecsElapsed()) / 1e6);
            QTest::qWait(50);
        }
        return summarise(samples);
    };
    StoppedServer result;
    result.answering = drawn(5);
    TestSupport::waitForSync(window.get());
    QSignalSpy reachable(follower, &Blocks::FileFollower::reachableChanged);
    if (!sshfs.stopAnswering(60000) || !reachable.wait(10000)) {
        *why = QStringLiteral("the follower's look did not wait on the stopped server");
        return {};
    }
    result.stopped = drawn(6);
    sshfs.answerAgain();
    QElapsedTimer waited;
    waited.start();
    while (session->isBusy() && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    if (session->isBusy())
        *why = QStringLiteral("the clicks were not saved within 20 s of the server answering");
    return result;
}

// A folder mounted over the file's folder (as a medium put back, or a bind
// mount), then taken off again: from each mount and unmount to the grid
// showing the file the path names then. Why not, where no mount can be made
// here.
struct MountDelays
{
    Delays mounted, unmounted;
};

MountDelays mountDelays(int count, QString *why)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("medium"));
    const QString other = dir.filePath(QStringLiteral("other"));
    QDir().mkpath(folder);
    QDir().mkpath(other);
    if (!TestSupport::enterPrivateMounts(why))
        return {};
    // Each file different in block 3's first byte, which the grid shows.
    const auto fileWith = [](char first) {
        QByteArray bytes;
        for (int row = 0; row < Blocks::blockCount; ++row)
            bytes += TestSupport::validBlock(QByteArray(1, row == 3 ? first : '\0'));
        return bytes;
    };
    TestSupport::writeFile(folder + QStringLiteral("/f.bin"), fileWith(0x10));
    auto window = TestSupport::openWindow(folder + QStringLiteral("/f.bin"));
    QTableWidget *table = TestSupport::gridOf(window.get());
    const auto shownWithin = [table](char first, QElapsedTimer *delay) {
        const QString shown = BlockGrid::hexText(quint8(first));
        while (table->item(3, 0)->text() != shown && delay->elapsed() < 5000)
            QTest::qWait(1);
        return double(delay->nsecsElapsed()) / 1e6;
    };
    std::vector<double> mounted, unmounted;
    for (int i = 0; i < count; ++i) {
        const char first = char(0x40 + i % 32);
        TestSupport::writeFile(other + QStringLiteral("/f.bin"), fileWith(first));
        QTest::qWait(Blocks::FileFollower::longestDelayMs / 4);
        QElapsedTimer delay;
        delay.start();
        if (!TestSupport::bindMount(other, folder, why))
            return {};
        mounted.push_back(shownWithin(first, &delay));
        QTest::qWait(Blocks::FileFollower::longestDelayMs / 4);
        delay.restart();
        TestSupport::unmount(folder);
        unmounted.push_back(shownWithin(0x10, &delay));
    }
    return { summarise(mounted), summarise(unmounted) };
}

// The same for the follower alone, polling.
Delays pollingDelays(const QString &path, int count)
{
    Blocks::FileFollower follower(path, Blocks::FileFollower::Mode::Polling);
    QSignalSpy told(&follower, &Blocks::FileFollower::changed);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        QTest::qWait(137 * (i % 7)); // writes fall anywhere in the poll's second
        QElapsedTimer delay;
        TestSupport::writeFile(path, QByteArray(400, char('a' + i % 26)));
        delay.start();
        if (!told.wait(5000))
            qFatal("the polling follower told nothing within 5 s");
        samples.push_back(double(delay.nsecsElapsed()) / 1e6);
    }
    return summarise(samples);
}

// Clicks (box flips, as the delegate makes them) on distinct bits of blocks 0
// to 9 while another program rewrites blocks 20 to 39 without the lock.
// Returns the clicks that the file does not hold in the end.
int lostClicks(const QString &path, QTableWidget *table, int clicks, int *theirRounds)
{
    QProcess writer;
    writer.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--rewrite-blocks"), path });
    if (!writer.waitForStarted(10000))
        qFatal("cannot start the other writer");
    for (int click = 0; click < clicks; ++click) {
        QTableWidgetItem *box = table->item(click % 10, 10 + click / 10 % 64);
        box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        QTest::qWait(click % 4 * 5);
    }
    writer.closeWriteChannel();
    if (!writer.waitForFinished(10000))
        qFatal("the other writer did not finish");
    *theirRounds = writer.readAllStandardOutput().trimmed().toInt();
    const QByteArray disk = TestSupport::readFile(path);
    int lost = 0;
    for (int click = 0; click < clicks; ++click) {
        const int row = click % 10, bit = click / 10 % 64;
        const bool onDisk = quint8(disk.at(row * 10 + bit / 8)) & (0x80 >> (bit % 8));
        lost += onDisk != (table->item(row, 10 + bit)->checkState() == Qt::Checked) ? 1 : 0;
    }
    return lost;
}

// Clicks on a disk whose syncs take slowMs longer (a USB stick: 300 ms),
// as a stand-in for the sync does: how long until each is drawn (the edit
// done and the grid updated, ready to paint) and until it is on the disk.
struct SlowDisk
{
    Delays drawn, synced;
};

SlowDisk clicksOnADisk(MainWindow *window, int slowMs)
{
    auto *session = window->findChild<Blocks::EditSession *>();
    QTableWidget *table = TestSupport::gridOf(window);
    session->setSyncFunction([slowMs](int fd) {
        ::usleep(useconds_t(slowMs) * 1000);
        return Blocks::syncAndClose(fd);
    });
    std::vector<double> drawn, synced;
    for (int click = 0; click < 5; ++click) {
        QTableWidgetItem *box = table->item(12, 10 + click);
        QElapsedTimer delay;
        delay.start();
        box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        QCoreApplication::processEvents(); // the turn in which it is painted
        drawn.push_back(double(delay.nsecsElapsed()) / 1e6);
        TestSupport::waitForSync(window);
        synced.push_back(double(delay.nsecsElapsed()) / 1e6);
    }
    session->setSyncFunction(Blocks::syncAndClose);
    return { summarise(drawn), summarise(synced) };
}

// Clicks while another program holds the file's lock past the window's
// patience, then lets go: returns the clicks that the file does not hold
// once the window has saved.
int clicksLostBesideALock(const QString &path, MainWindow *window, int clicks)
{
    QTableWidget *table = TestSupport::gridOf(window);
    auto *session = window->findChild<Blocks::EditSession *>();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    struct flock area = {};
    area.l_type = F_WRLCK;
    area.l_len = Blocks::blockAreaSize;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &area) != 0)
        qFatal("cannot take the file's lock");
    for (int click = 0; click < clicks; ++click) {
        QTableWidgetItem *box = table->item(10 + click % 10, 10 + click);
        box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        QTest::qWait(session->lockPatience() / clicks);
    }
    QTest::qWait(500);
    ::close(fd);
    QElapsedTimer waited;
    waited.start();
    while (session->isWaiting() && waited.elapsed() < 10000)
        QTest::qWait(5);
    const QByteArray disk = TestSupport::readFile(path);
    int lost = 0;
    for (int click = 0; click < clicks; ++click) {
        const int row = 10 + click % 10, bit = click;
        lost += TestSupport::bitAt(disk, row, bit)
                != (table->item(row, 10 + bit)->checkState() == Qt::Checked)
            ? 1
            : 0;
    }
    return lost;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--rewrite-blocks") == 0)
        return TestSupport::rewriteBlocks(argv[2], 20);
    if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) {
        Blocks::BlockFile file;
        return file.load(QFile::decodeName(argv[2])).status == Blocks::BlockFile::Status::Ok ? 0
                                                                                             : 1;
    }
    QApplication app(argc, argv);
    if (QCoreApplication::arguments().contains(QStringLiteral("--quick"))) {
        rounds = 3;
        editsPerRound = 20;
        loadsPerRound = 2;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.bin"));
    const QByteArray bytes = sampleFile();
    TestSupport::writeFile(path, bytes);

    qInstallMessageHandler(discardMessage);

    // Edit through the real window: flipping a box's check state is what the
    // delegate does on a click.
    auto window = TestSupport::openWindow(path);
    QTableWidget *table = TestSupport::gridOf(window.get());
    QTableWidgetItem *box = table->item(7, 33);
    // To the disk: the edit, its write, and its sync on the sync's thread.
    const double edit = measure(editsPerRound, [box, &window] {
        box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        TestSupport::waitForSync(window.get());
    });
    const SlowDisk fastDisk = clicksOnADisk(window.get(), 0);
    const SlowDisk slowDisk = clicksOnADisk(window.get(), 300);

    const QByteArray nativePath = QFile::encodeName(path);
    const double raw = measure(editsPerRound, [&] { rawWrite(nativePath, bytes); });
    const double viaQFile = measure(editsPerRound, [&] { qfileWrite(path, bytes); });
    const double synced = measure(editsPerRound, [&] { rawSyncedWrite(nativePath, bytes); });

    // Where the edit's time goes.
    const QList<QByteArray> blocks = Blocks::splitBlocks(bytes);
    Blocks::BlockFile file;
    file.load(path);
    bool value = false;
    const double save = measure(editsPerRound, [&] { file.save({ { 7, 3, value = !value } }); });
    // When the file watch reports the window's own write, the window looks
    // whether the file is as it left it; this runs after the edit, from the
    // event loop.
    const double look = measure(editsPerRound, [&] { file.isUnchanged(); });
    const double trace = measure(editsPerRound, [&] { traceLinesOfAnEdit(7, blocks.at(7)); });
    bool flip = false;
    const double cells = measure(editsPerRound, [&] {
        flip = !flip;
        const QSignalBlocker quiet(table);
        table->item(8, 2)->setText(flip ? QStringLiteral("AB") : QStringLiteral("CD"));
        table->item(8, 8)->setText(flip ? QStringLiteral("12") : QStringLiteral("34"));
        table->item(8, 9)->setText(flip ? QStringLiteral("56") : QStringLiteral("78"));
        BlockGrid::markCheckBytes(table, 8, blocks.at(8));
    });
    // As the window does it: a string connection, undone by its handle.
    const double connection = measure(editsPerRound, [&] {
        QObject::disconnect(QObject::connect(
            table, SIGNAL(cellChanged(int, int)), window.get(), SLOT(cellChanged(int, int))));
    });
    const double checkBytes =
        measure(editsPerRound, [&] { Blocks::computeCheckBytes(blocks.at(7)); });
    // Before each save the session looks whether another program holds the
    // lock, through a read-only descriptor.
    const double lockLook = measure(editsPerRound, [&] { file.isLockFree(); });
    // The hand-over to the sync's worker and back, alone: a session whose
    // sync only closes, against the same look, write and close on this thread.
    // (A file of its own: the window would reload every write to its own.)
    const QString handOverPath = dir.filePath(QStringLiteral("handover.bin"));
    TestSupport::writeFile(handOverPath, bytes);
    Blocks::EditSession handOver;
    handOver.setSyncFunction([](int fd) { return ::close(fd) == 0 ? 0 : errno; });
    handOver.load(handOverPath);
    const double viaWorker = measure(editsPerRound, [&] {
        handOver.addEdit({ 7, 3, value = !value });
        handOver.save();
        while (handOver.isSyncing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    });
    Blocks::BlockFile handOverFile;
    handOverFile.load(handOverPath);
    const double here = measure(editsPerRound, [&] {
        handOverFile.isLockFree();
        int fd = -1;
        const Blocks::BlockFile::Result written =
            handOverFile.write({ { 7, 3, value = !value } }, &fd);
        handOverFile.finishSave(written, ::close(fd) == 0 ? 0 : errno);
    });
    window.reset();

    TestSupport::writeFile(path, bytes);
    window = TestSupport::openWindow(path);
    table = TestSupport::gridOf(window.get());
    const int followRounds = rounds * 2;
    const Delays watched = reloadDelays(path, table, followRounds);
    const Delays heldOpen = heldOpenDelays(path, table, rounds);
    const int clicks = editsPerRound / 4;
    int theirRounds = 0;
    const int lost = lostClicks(path, table, clicks, &theirRounds);
    const int lockClicks = 20;
    const int lostToLock = clicksLostBesideALock(path, window.get(), lockClicks);
    window.reset();
    const Delays polled = pollingDelays(path, rounds);
    QString noSshfs;
    const Delays sshfs = sshfsDelays(rounds, &noSshfs);
    QString noMounts;
    const MountDelays mounts = mountDelays(rounds, &noMounts);
    QString noStoppedServer;
    const StoppedServer stoppedServer = clicksBesideAStoppedServer(rounds, &noStoppedServer);
    TestSupport::writeFile(path, bytes);

    const double load = measure(loadsPerRound, [&] { loadLikeTheWindow(path); });
    QTableWidget probe;
    probe.horizontalHeader()->setDefaultSectionSize(25);
    const QFont font = BlockGrid::hexCellFont(&probe);
    const double bare = measure(loadsPerRound, [&] { fillBareGrid(bytes, font); });
    const double fontChoice = measure(loadsPerRound, [&] { BlockGrid::hexCellFont(&probe); });

    std::printf("edit (median of %d rounds x %d edits)\n", rounds, editsPerRound);
    row("floor: open, write 400 bytes, close (raw)", raw, raw);
    row("floor: the same through QFile", viaQFile, raw);
    row("floor: open, pwrite 400 bytes, fdatasync, close", synced, raw);
    row("one edit through the window", edit, raw);
    std::printf("  %-46s %6.1f ms median, %6.1f ms worst; synced %6.1f ms, %6.1f ms\n",
        "click to drawn, fast disk", fastDisk.drawn.median, fastDisk.drawn.worst,
        fastDisk.synced.median, fastDisk.synced.worst);
    std::printf("  %-46s %6.1f ms median, %6.1f ms worst; synced %6.1f ms, %6.1f ms\n",
        "click to drawn, sync 300 ms slower", slowDisk.drawn.median, slowDisk.drawn.worst,
        slowDisk.synced.median, slowDisk.synced.worst);
    std::printf("where an edit's time goes (each measured alone)\n");
    row("  look at the lock (read-only)", lockLook, raw);
    row("  save: open, lock, check, write, fdatasync, close", save, raw);
    row("  hand-over to the save's worker and back", viaWorker - here, raw);
    row("  trace lines (nine, discarded)", trace, raw);
    row("  three cell updates and the marks", cells, raw);
    row("  disconnect and reconnect of the grid", connection, raw);
    row("  check bytes", checkBytes, raw);
    row("  the rest (item signal, slot, bit array)",
        edit - lockLook - save - (viaWorker - here) - trace - cells - connection - checkBytes, raw);
    row("then: the look at its own write (file watch)", look, raw);
    std::printf("following the file\n");
    std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d writes)\n",
        "a write closed by its writer, to the grid", watched.median, watched.worst, followRounds);
    std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d writes)\n",
        "a write held open by its writer, to the grid", heldOpen.median, heldOpen.worst, rounds);
    std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d writes)\n",
        "the same told by polling (network file systems)", polled.median, polled.worst, rounds);
    if (noSshfs.isEmpty())
        std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d writes)\n",
            "a server's change on a default sshfs mount", sshfs.median, sshfs.worst, rounds);
    else
        std::printf("  %-46s not measured: %s\n", "a server's change on a default sshfs mount",
            qPrintable(noSshfs));
    if (noMounts.isEmpty()) {
        std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d mounts)\n",
            "a folder mounted over the file's folder", mounts.mounted.median, mounts.mounted.worst,
            rounds);
        std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d unmounts)\n",
            "that mount taken off", mounts.unmounted.median, mounts.unmounted.worst, rounds);
    } else {
        std::printf(
            "  %-46s not measured: %s\n", "mounts over the file's folder", qPrintable(noMounts));
    }
    if (noStoppedServer.isEmpty()) {
        std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d clicks)\n",
            "click to drawn, sshfs mount", stoppedServer.answering.median,
            stoppedServer.answering.worst, rounds);
        std::printf("  %-46s %6.1f ms median, %6.1f ms worst (%d clicks)\n",
            "the same, its server stopped", stoppedServer.stopped.median,
            stoppedServer.stopped.worst, rounds);
    } else {
        std::printf("  %-46s not measured: %s\n", "clicks beside a stopped sshfs server",
            qPrintable(noStoppedServer));
    }
    std::printf("  %-46s %6d of %d (the other program wrote %d times)\n",
        "clicks lost while another program writes", lost, clicks, theirRounds);
    std::printf("  %-46s %6d of %d (held %d ms)\n",
        "clicks lost while another program holds the lock", lostToLock, lockClicks,
        Blocks::EditSession::lockPatienceMs + 500);
    std::printf("load (median of %d rounds x %d loads)\n", rounds, loadsPerRound);
    row("floor: bare 40 x 74 grid, same kinds of items", bare, bare);
    row("load as the window does it", load, bare);
    row("  of which choosing the hex font", fontChoice, bare);
    // A file of any length loads in the memory of a small one.
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile file(big);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(3) << 30)
            || file.write(bytes) != bytes.size())
            qFatal("cannot make the sparse 3 GiB file");
    }
    const long smallPeak = peakMemoryOfLoad(argv[0], path);
    const long bigPeak = peakMemoryOfLoad(argv[0], big);
    std::printf("peak memory of a process that loads the file\n");
    std::printf("  %-46s %9ld KiB\n", "400-byte file", smallPeak);
    std::printf("  %-46s %9ld KiB  %6.2fx\n", "3 GiB file (sparse)", bigPeak,
        double(bigPeak) / double(smallPeak));
    std::printf("edit / raw I/O floor: %.2fx; edit / synced write floor: %.2fx; "
                "save / synced write floor: %.2fx; load / bare fill: %.2fx\n",
        edit / raw, edit / synced, save / synced, load / bare);
    return 0;
}
