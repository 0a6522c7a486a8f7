// The follower explored rather than picked: random sequences of what
// people's tools do to a path, each run by a real program while the
// follower takes its notices, and checked once it settles.
//
// The path followed is link/d/e/f.bin, where link points at the folder x
// or y. A sequence mixes writes that close the file, in place or emptying it
// first; a new file renamed over it; the file removed, and made again; its
// folder renamed away and back, or replaced by a copy (cp -a, cp -r, tar,
// rsync); the folder the link points at replaced by a copy; the link
// pointed at the other folder; a writer that keeps the file open; and,
// where the test may mount, a third folder bind-mounted over the file's
// folder and taken off again.
//
// After each step: once the path names a file, the change last told holds
// that file's bytes, within a bound (following never goes deaf); every
// state told is one the file held (a whole version, or empty while being
// made); and no change is told twice (two notices in a row never show the
// same file, byte for byte and time for time). At the end of a sequence a
// last write in place is told, and the kernel holds no watch the follower
// does not list.
//
// Runs are seeded: a failure prints its seed and the shortest sequence found
// that still fails (the programs race the follower, so a seed replays the
// steps but not always their timing). BLOCKEDIT_MODEL_SECONDS sets how long
// to explore (30 s unless set), BLOCKEDIT_MODEL_SEED replays one seed.

#include "filefollower.h"
#include "mounts.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Blocks::FileFollower;

namespace {

// A step, as a shell script run in the sequence's folder, where $V is a
// file holding the step's version (400 bytes no other version has).
struct Step
{
    QString name;
    QString script;
    bool writes = false; // needs a version of its own
    bool mounts = false; // needs a private mount namespace
};

const QList<Step> &kinds()
{
    // In the scripts, $F is the file's path, $D its folder's and $T the
    // linked folder's, as they lead now; $O is the other of x and y.
    static const QList<Step> all = [] {
        QList<Step> steps;
        const auto add = [&steps](const char *name, const char *script, bool writes = false) {
            steps.append({ name, script, writes, false });
        };
        add("written and closed", "cat \"$V\" > \"$F\"", true);
        add("written in place", "dd if=\"$V\" of=\"$F\" conv=notrunc status=none", true);
        add("emptied, closed, then written", ": > \"$F\"; cat \"$V\" >> \"$F\"", true);
        add("a new file renamed over it", "cp \"$V\" \"$F.tmp\"; mv \"$F.tmp\" \"$F\"", true);
        add("removed", "rm -f \"$F\"");
        add("removed and made again", "rm -f \"$F\"; cp \"$V\" \"$F\"", true);
        add("its folder renamed away and back", "mv \"$D\" \"$D.away\"; mv \"$D.away\" \"$D\"");
        add("its folder replaced by cp -a",
            "mv \"$D\" \"$D.old\"; cp -a \"$D.old\" \"$D\"; rm -rf \"$D.old\"");
        add("its folder replaced by cp -r",
            "mv \"$D\" \"$D.old\"; mkdir \"$D\"; cp -r \"$D.old/.\" \"$D\"; rm -rf \"$D.old\"");
        add("its folder unpacked from tar",
            "tar cf d.tar -C \"$T\" d; rm -rf \"$D\"; tar xf d.tar -C \"$T\"; rm d.tar");
        add("its folder synced by rsync",
            "mv \"$D\" \"$D.old\"; mkdir \"$D\"; rsync -a \"$D.old/\" \"$D/\"; rm -rf \"$D.old\"");
        add("the linked folder replaced by cp -a",
            "mv \"$T\" \"$T.old\"; cp -a \"$T.old\" \"$T\"; rm -rf \"$T.old\"");
        add("the link pointed at the other folder", "ln -s \"$O\" link.new; mv -T link.new link");
        add("the link made again, pointing at the other folder", "rm link; ln -s \"$O\" link");
        // Made by the test itself.
        add("written by a writer that keeps it open", "", true);
        add("the open writer closed", "");
        steps.append({ "a folder bind-mounted over its folder", "", false, true });
        steps.append({ "the mount taken off", "", false, true });
        return steps;
    }();
    return all;
}

QByteArray version(int number)
{
    return QByteArray::number(number).leftJustified(400, char('a' + number % 26));
}

// The file at a path as a notice shows it: its bytes and its times.
struct Seen
{
    bool exists = false;
    QByteArray bytes;
    quint64 inode = 0;
    qint64 modified = 0, statusChanged = 0;
    // Told while no step's program ran, so that nothing could change the
    // file between the follower's look and this one.
    bool quiet = true;
    bool operator==(const Seen &other) const
    {
        return exists == other.exists && bytes == other.bytes && inode == other.inode
            && modified == other.modified && statusChanged == other.statusChanged;
    }
};

Seen look(const QString &path)
{
    Seen seen;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        return seen;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    seen.exists = true;
    seen.bytes = QByteArray(buffer, int(qMax<ssize_t>(0, n)));
    seen.inode = info.st_ino;
    seen.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    seen.statusChanged = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return seen;
}

bool mountsAllowed = false;
QStringList missingTools; // the steps whose programs are not installed

QList<Step> generate(quint64 seed)
{
    QRandomGenerator random(seed);
    QList<Step> usable;
    for (const Step &step : kinds()) {
        if ((!step.mounts || mountsAllowed) && !missingTools.contains(step.name))
            usable.append(step);
    }
    QList<Step> steps;
    const int length = 4 + int(random.bounded(9));
    for (int i = 0; i < length; ++i)
        steps.append(usable.at(int(random.bounded(int(usable.size())))));
    return steps;
}

QString describe(const QList<Step> &steps)
{
    QString text;
    for (int i = 0; i < steps.size(); ++i)
        text += QStringLiteral("\n  %1. %2").arg(i + 1).arg(steps.at(i).name);
    return text;
}

// One sequence, in a folder of its own.
class Run
{
public:
    Run(const QString &parent, const QList<Step> &steps)
        : steps(steps)
    {
        QDir(parent).mkpath("seq");
        root = parent + "/seq";
        followed = root + "/link/d/e/f.bin";
    }
    ~Run()
    {
        for (const int fd : std::as_const(openWriters))
            ::close(fd);
        unmountAll();
        QDir(root).removeRecursively();
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // "" when every check held, or what did not.
    QString go()
    {
        for (const char *folder : { "x/d/e", "y/d/e", "z/d/e", "v" })
            QDir(root).mkpath(folder);
        TestSupport::writeFile(root + "/x/d/e/f.bin", version(next++));
        TestSupport::writeFile(root + "/y/d/e/f.bin", version(next++));
        TestSupport::writeFile(root + "/z/d/e/f.bin", version(next++));
        if (::symlink("x", QFile::encodeName(root + "/link").constData()) != 0)
            return "cannot make the link";
        whole = { version(0), version(1), version(2) };

        // The file as the follower found it counts as told: the caller read
        // it then.
        QList<Seen> told { look(followed) };
        FileFollower follower(followed);
        QObject::connect(&follower, &FileFollower::changed, &follower, [&told, this] {
            told.append(look(followed));
            told.last().quiet = !running;
        });
        for (int i = 0; i < steps.size(); ++i) {
            const QString failure = take(steps.at(i));
            const QString settled = failure.isEmpty() ? settle(follower, told) : failure;
            if (!settled.isEmpty())
                return QStringLiteral("at step %1: %2").arg(i + 1).arg(settled);
        }
        // Still followed: a last write in place is told.
        for (const int fd : std::as_const(openWriters))
            ::close(fd);
        openWriters.clear();
        const Seen now = look(followed);
        if (now.exists) {
            const QString last = take(kinds().at(1)); // written in place
            const QString settled = last.isEmpty() ? settle(follower, told) : last;
            if (!settled.isEmpty())
                return QStringLiteral("at the last write: ") + settled;
        }
        if (TestSupport::inotifyWatchesHeld() != follower.watchedPaths().size())
            return QStringLiteral("the kernel holds %1 watches, the follower lists %2: %3")
                .arg(TestSupport::inotifyWatchesHeld())
                .arg(follower.watchedPaths().size())
                .arg(follower.watchedPaths().join(' '));
        return {};
    }

private:
    // The folder the link points at: x or y (x while there is no link).
    QString linked() const
    {
        const QString target = QFileInfo(root + "/link").symLinkTarget().section('/', -1);
        return target == "y" ? target : QStringLiteral("x");
    }

    // Makes the change; "" or why it could not be made at all.
    QString take(const Step &step)
    {
        const QString target = linked();
        QString versionFile;
        if (step.writes) {
            const int number = next++;
            whole.append(version(number));
            versionFile = root + "/v/" + QString::number(number);
            TestSupport::writeFile(versionFile, version(number));
        }
        if (step.name == "written by a writer that keeps it open") {
            const int fd = ::open(QFile::encodeName(followed).constData(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                const QByteArray bytes = whole.last();
                if (::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
                    return "the open writer's write failed";
                openWriters.append(fd);
            }
            return {};
        }
        if (step.name == "the open writer closed") {
            if (!openWriters.isEmpty())
                ::close(openWriters.takeFirst());
            return {};
        }
        if (step.name == "a folder bind-mounted over its folder") {
            QString why;
            const QString onto = root + "/" + target + "/d";
            if (QFileInfo(onto).isDir() && TestSupport::bindMount(root + "/z/d", onto, &why))
                mounted.append(onto);
            return {};
        }
        if (step.name == "the mount taken off") {
            if (!mounted.isEmpty())
                TestSupport::unmount(mounted.takeLast());
            return {};
        }
        // Run with this process's event loop going, so that the follower
        // takes its notices while the program works. A step may fail on the
        // way (a folder that is not there now): what it left is checked.
        QProcess shell;
        shell.setWorkingDirectory(root);
        shell.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("T", target);
        environment.insert("O", target == "x" ? "y" : "x");
        environment.insert("D", target + "/d");
        environment.insert("F", target + "/d/e/f.bin");
        environment.insert("V", versionFile);
        shell.setProcessEnvironment(environment);
        QSignalSpy finished(&shell, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        running = true;
        shell.start("sh", { "-c", step.script });
        const bool ended = finished.wait(30000);
        running = false;
        return ended ? QString() : step.name + ": the step's programs did not end";
    }

    // Waits until the change last told is the file the path names now, and
    // checks what was told on the way.
    QString settle(FileFollower &follower, QList<Seen> &told)
    {
        const Seen now = look(followed);
        QDeadlineTimer deadline(5000);
        QSignalSpy spy(&follower, &FileFollower::changed);
        while (now.exists && (told.isEmpty() || told.last().bytes != now.bytes)
            && !deadline.hasExpired())
            spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        for (int i = checked; i < told.size(); ++i) {
            const Seen &seen = told.at(i);
            if (seen.exists && !seen.bytes.isEmpty() && !whole.contains(seen.bytes))
                return "told a state the file never held: " + seen.bytes.left(20);
            if (i > 0 && seen.quiet && told.at(i - 1).quiet && seen == told.at(i - 1))
                return "the same file told twice: " + seen.bytes.left(12);
        }
        checked = int(told.size());
        if (now.exists && (told.isEmpty() || told.last().bytes != now.bytes)) {
            const QString was = told.isEmpty() ? QStringLiteral("nothing")
                                               : QString::fromLatin1(told.last().bytes.left(12));
            return QStringLiteral("the file holds %1, the last told %2; watched: %3")
                .arg(QString::fromLatin1(now.bytes.left(12)), was,
                    follower.watchedPaths().join(' '));
        }
        return {};
    }

    void unmountAll()
    {
        // Every mount under the sequence's folder, wherever a rename took
        // it: the deepest first, until none is left.
        for (int round = 0; round < 20; ++round) {
            QFile table("/proc/self/mountinfo");
            if (!table.open(QIODevice::ReadOnly))
                return;
            QStringList points;
            for (const QByteArray &line : table.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() > 4 && QString::fromUtf8(fields.at(4)).startsWith(root + "/"))
                    points.append(QString::fromUtf8(fields.at(4)));
            }
            if (points.isEmpty())
                return;
            std::sort(points.begin(), points.end(),
                [](const QString &a, const QString &b) { return a.size() > b.size(); });
            for (const QString &point : std::as_const(points))
                TestSupport::unmount(point);
        }
    }

    QList<Step> steps;
    QString root, followed;
    int next = 0;
    QList<QByteArray> whole; // every version the file has held
    QList<int> openWriters;
    QStringList mounted;
    int checked = 1; // notices already checked
    bool running = false; // a step's program is at work
};

QList<Step> shrink(const QString &folder, QList<Step> steps, QString *failure)
{
    QElapsedTimer spent;
    spent.start();
    for (bool shorter = true; shorter && spent.elapsed() < 60000;) {
        shorter = false;
        for (int i = int(steps.size()) - 1; i >= 0 && spent.elapsed() < 60000; --i) {
            QList<Step> fewer = steps;
            fewer.removeAt(i);
            const QString why = Run(folder, fewer).go();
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

class TestFollowerModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void explore();
};

void TestFollowerModel::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();
    qunsetenv("LD_PRELOAD");
    QString why;
    mountsAllowed = TestSupport::enterPrivateMounts(&why);
    if (!mountsAllowed)
        qInfo("No bind mounts in the sequences: %s", qPrintable(why));
    for (const char *tool : { "rsync", "tar" }) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            qInfo("%s is not installed: its step is left out", tool);
            missingTools.append(tool == QLatin1String("tar") ? "its folder unpacked from tar"
                                                             : "its folder synced by rsync");
        }
    }
}

void TestFollowerModel::explore()
{
    const qint64 seconds = qEnvironmentVariableIsSet("BLOCKEDIT_MODEL_SECONDS")
        ? qEnvironmentVariableIntValue("BLOCKEDIT_MODEL_SECONDS")
        : 30;
    const bool replay = qEnvironmentVariableIsSet("BLOCKEDIT_MODEL_SEED");
    quint64 seed = replay ? qgetenv("BLOCKEDIT_MODEL_SEED").toULongLong()
                          : quint64(QDateTime::currentMSecsSinceEpoch());
    // On a memory file system where there is one: quick, and watched by
    // inotify like any local disk.
    QTemporaryDir dir(QDir("/dev/shm").exists() ? "/dev/shm/followermodel-XXXXXX"
                                                : QDir::tempPath() + "/followermodel-XXXXXX");
    QVERIFY(dir.isValid());
    QElapsedTimer spent;
    spent.start();
    int runs = 0, steps = 0;
    do {
        const QList<Step> sequence = generate(seed);
        QString failure = Run(dir.path(), sequence).go();
        ++runs;
        steps += int(sequence.size());
        if (!failure.isEmpty()) {
            const QList<Step> shortest = shrink(dir.path(), sequence, &failure);
            QString message = QStringLiteral("seed %1 (BLOCKEDIT_MODEL_SEED=%1 replays it): ");
            message = message.arg(seed) + failure + QStringLiteral(", after:") + describe(shortest);
            QFAIL(qPrintable(message));
        }
        ++seed;
    } while (!replay && spent.elapsed() < seconds * 1000);
    qInfo("%d sequences of %d steps explored in %lld ms, seeds up to %llu", runs, steps,
        spent.elapsed(), seed - 1);
}

QTEST_GUILESS_MAIN(TestFollowerModel)
#include "tst_followermodel.moc"
