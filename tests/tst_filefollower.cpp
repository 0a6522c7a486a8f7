// The follower without a window: real programs (rm, mkdir, cp, mv, git, ln,
// dd, rsync, tar) change the path in the ways people's tools do, and each
// change is told exactly once, after it settles, with the file then holding
// its final bytes. A later write in place must be told too: following never
// ends. "Exactly once" is checked by what comes next: a later write is told,
// and nothing else came between.

#include "filefollower.h"
#include "mounts.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using Blocks::FileFollower;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// The preloaded fault library, which can stop a file's clock.
const TestSupport::SyscallFaults faults;

} // namespace

class TestFileFollower : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void writers_data();
    void writers();
    void foldersReplaced_data();
    void foldersReplaced();
    void toldWhenTheWriterIsDone_data();
    void toldWhenTheWriterIsDone();
    void emptiedThenWritten();
    void writerThatKeepsTheFileOpen();
    void polling();
    void unwatchableFolder();
    void sshfsMount();
    void serverStopsAnswering();
    void quietForOtherFiles();
    void writtenWithinOneTickOfTheClock();
    void mountsFollowed_data();
    void mountsFollowed();
    void linksResolvedAsTheKernelDoes_data();
    void linksResolvedAsTheKernelDoes();

private:
    // Follows followed, keeping what the file held each time a change was
    // told.
    struct Recorder
    {
        Recorder(const QString &path, FileFollower::Mode mode = FileFollower::Mode::Automatic);
        FileFollower follower;
        QList<QByteArray> seen;
        // Waits until a change is told with the file holding bytes.
        bool waitFor(const QByteArray &bytes, int timeoutMs = 5000);
    };
    // Runs a shell script in the test's folder, with this process's event
    // loop going meanwhile, so that notices are taken as they come; false,
    // with its output, if it fails.
    bool run(const QString &script);
    // A default sshfs mount of a local sshd, f.bin on the server holding 400
    // bytes 'o'; none, and why, where it cannot be made here.
    std::unique_ptr<TestSupport::SshfsMount> sshfsWithFile(QString *why) const;
    QString path(const QString &name) const { return dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> dir;
};

TestFileFollower::Recorder::Recorder(const QString &path, FileFollower::Mode mode)
    : follower(path, mode)
{
    QObject::connect(&follower, &FileFollower::changed, &follower,
        [this, path] { seen.append(readFile(path)); });
}

bool TestFileFollower::Recorder::waitFor(const QByteArray &bytes, int timeoutMs)
{
    // Each notice is awaited as it comes, within one bound for them all.
    QSignalSpy told(&follower, &FileFollower::changed);
    QDeadlineTimer deadline(timeoutMs);
    while (!seen.contains(bytes) && told.wait(int(qMax<qint64>(1, deadline.remainingTime())))) { }
    return seen.contains(bytes);
}

std::unique_ptr<TestSupport::SshfsMount> TestFileFollower::sshfsWithFile(QString *why) const
{
    auto sshfs = std::make_unique<TestSupport::SshfsMount>(dir->path());
    if (!sshfs->start(why))
        return nullptr;
    writeFile(sshfs->serverFolder() + "/f.bin", QByteArray(400, 'o'));
    return sshfs;
}

void TestFileFollower::initTestCase()
{
    // The programs the tests start run as they do for users, without the
    // fault library this test is started with.
    qunsetenv("LD_PRELOAD");
}

void TestFileFollower::init()
{
    qRegisterMetaType<QProcess::ExitStatus>(); // for the spy on a finished shell
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

bool TestFileFollower::run(const QString &script)
{
    QProcess shell;
    shell.setWorkingDirectory(dir->path());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&shell, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    shell.start("sh", { "-ec", script });
    const bool ok =
        finished.wait(30000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    if (!ok)
        qWarning("%s: %s", qPrintable(script), shell.readAll().constData());
    return ok;
}

void TestFileFollower::writers_data()
{
    // The path followed, how it is made, and the change. "ours" and "theirs"
    // are files of 400 bytes each; theirs is what the path must end up
    // holding.
    QTest::addColumn<QString>("followed");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("change");

    QTest::newRow("rewritten in place") << "f.bin"
                                        << "cp ours f.bin"
                                        << "dd if=theirs of=f.bin conv=notrunc status=none";
    // Two writes of 200 bytes by one process, as a program's own buffered
    // writes come.
    QTest::newRow("truncated, then written in two parts")
        << "f.bin"
        << "cp ours f.bin"
        << "dd if=theirs of=f.bin bs=200 status=none";
    QTest::newRow("replaced by rename") << "f.bin"
                                        << "cp ours f.bin"
                                        << "cp theirs f.tmp; mv f.tmp f.bin";
    QTest::newRow("vim's save: renamed to a backup, written anew in two parts")
        << "f.bin"
        << "cp ours f.bin"
        << "mv f.bin f.bin~; dd if=theirs of=f.bin bs=200 status=none; rm f.bin~";
    QTest::newRow("removed, and written anew a moment later")
        << "f.bin"
        << "cp ours f.bin"
        << "rm f.bin; sleep 0.4; cp theirs f.bin";
    QTest::newRow("folder removed and made again") << "sub/f.bin"
                                                   << "mkdir sub; cp ours sub/f.bin"
                                                   << "rm -rf sub; mkdir sub; cp theirs sub/f.bin";
    QTest::newRow("folder removed, made again a moment later")
        << "sub/f.bin"
        << "mkdir sub; cp ours sub/f.bin"
        << "rm -rf sub; sleep 0.4; mkdir sub; sleep 0.4; cp theirs sub/f.bin";
    QTest::newRow("folder renamed away, a new one made")
        << "sub/f.bin"
        << "mkdir sub; cp ours sub/f.bin"
        << "mv sub sub.old; mkdir sub; cp theirs sub/f.bin";
    QTest::newRow("git checkout of a branch without the folder, and of another")
        << "repo/sub/f.bin"
        << "git init -q repo; cd repo; git config user.email t@t; git config user.name t;"
           " git checkout -q -b ours; mkdir sub; cp ../ours sub/f.bin; git add sub;"
           " git commit -qm ours; git checkout -q --orphan none; git rm -rqf .;"
           " git commit -q --allow-empty -m none; git checkout -q -b theirs ours;"
           " cp ../theirs sub/f.bin; git commit -qam theirs; git checkout -q ours"
        << "cd repo; git checkout -q none; test ! -e sub; sleep 0.4; git checkout -q theirs";
    QTest::newRow("link whose target is removed and made again later")
        << "link.bin"
        << "mkdir real; cp ours real/t.bin; ln -s real/t.bin link.bin"
        << "rm real/t.bin; sleep 0.4; cp theirs real/t.bin";
    QTest::newRow("link whose target is replaced by rename")
        << "link.bin"
        << "mkdir real; cp ours real/t.bin; ln -s real/t.bin link.bin"
        << "cp theirs real/t.tmp; mv real/t.tmp real/t.bin";
    QTest::newRow("link whose target's folder is made again")
        << "link.bin"
        << "mkdir real; cp ours real/t.bin; ln -s real/t.bin link.bin"
        << "rm -rf real; sleep 0.4; mkdir real; cp theirs real/t.bin";
    QTest::newRow("link pointed elsewhere") << "link.bin"
                                            << "mkdir real; cp ours real/t.bin;"
                                               " cp theirs real/u.bin; ln -s real/t.bin link.bin"
                                            << "ln -sfn real/u.bin link.bin";
    QTest::newRow("link in a folder of its own, pointed elsewhere")
        << "links/link.bin"
        << "mkdir real links; cp ours real/t.bin; cp theirs real/u.bin;"
           " ln -s ../real/t.bin links/link.bin"
        << "ln -sfn ../real/u.bin links/link.bin";
    QTest::newRow("link replaced by a file, as a save that breaks links does")
        << "link.bin"
        << "mkdir real; cp ours real/t.bin; ln -s real/t.bin link.bin"
        << "cp theirs link.tmp; mv link.tmp link.bin";
    QTest::newRow("a linked folder on the way, pointed elsewhere")
        << "dirlink/f.bin"
        << "mkdir a b; cp ours a/f.bin; cp theirs b/f.bin; ln -s a dirlink"
        << "ln -sfn b dirlink";
}

void TestFileFollower::writers()
{
    QFETCH(QString, followed);
    QFETCH(QString, setup);
    QFETCH(QString, change);

    if (setup.contains("git ") && QStandardPaths::findExecutable("git").isEmpty())
        QSKIP("git is not installed");
    QByteArray ours(400, 'o'), theirs(400, 't'), later(400, 'l');
    writeFile(path("ours"), ours);
    writeFile(path("theirs"), theirs);
    writeFile(path("later"), later);
    QVERIFY(run(setup));
    QCOMPARE(readFile(path(followed)), ours);

    Recorder recorder(path(followed));
    QVERIFY(!recorder.follower.isPolling());

    QVERIFY(run(change));
    QVERIFY2(recorder.waitFor(theirs), qPrintable(QString::number(recorder.seen.size())));
    // Whatever happened to the path, a write in place is still told, and
    // nothing was told between the two.
    QVERIFY(run("dd if=later of=" + followed + " conv=notrunc status=none"));
    QVERIFY(recorder.waitFor(later));
    QCOMPARE(recorder.seen, QList<QByteArray>({ theirs, later }));
}

void TestFileFollower::foldersReplaced_data()
{
    // A folder on the way, from the file's own to three above it, replaced
    // by a copy of itself: unpacking an archive over a project, rsync into a
    // fresh tree, re-cloning. The copy is a new file with the same bytes.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("replace");
    const QStringList folders { "top/proj/src/data", "top/proj/src", "top/proj", "top" };
    const QList<QPair<QString, QString>> tools {
        { "cp -r", "mv F F.old; mkdir F; cp -r F.old/* F/" },
        { "cp -a", "mv F F.old; cp -a F.old F" },
        { "rsync -a --delete", "mv F F.old; mkdir F; rsync -a --delete F.old/ F/" },
        { "tar", "tar cf F.tar F; rm -rf F; tar xf F.tar" },
    };
    for (const auto &tool : tools) {
        for (const QString &folder : folders) {
            QTest::addRow("%s, %s", qPrintable(tool.first), qPrintable(folder))
                << folder << QString(tool.second).replace('F', folder);
        }
    }
}

void TestFileFollower::foldersReplaced()
{
    QFETCH(QString, folder);
    QFETCH(QString, replace);
    if (replace.contains("rsync") && QStandardPaths::findExecutable("rsync").isEmpty())
        QSKIP("rsync is not installed");
    const QString followed = "top/proj/src/data/f.bin";
    const QByteArray ours(400, 'o'), theirs(400, 't'), later(400, 'l');
    writeFile(path("theirs"), theirs);
    writeFile(path("later"), later);
    QVERIFY(QDir(dir->path()).mkpath("top/proj/src/data"));
    writeFile(path(followed), ours);
    Recorder recorder(path(followed));

    QVERIFY(run(replace));
    QVERIFY(recorder.waitFor(ours)); // a new file, with the same bytes
    QVERIFY(run("dd if=theirs of=" + followed + " conv=notrunc status=none"));
    QVERIFY2(recorder.waitFor(theirs),
        qPrintable("a write at the path after the copy was not told; watched: "
            + recorder.follower.watchedPaths().join(" ")));
    QVERIFY(run("dd if=later of=" + followed + " conv=notrunc status=none"));
    QVERIFY(recorder.waitFor(later));
    QCOMPARE(recorder.seen, QList<QByteArray>({ ours, theirs, later }));
    // A few watches a level: the old folders are let go, by the kernel too.
    QVERIFY2(!recorder.follower.watchedPaths().join(' ').contains(".old"),
        qPrintable(recorder.follower.watchedPaths().join(' ')));
    QCOMPARE(TestSupport::inotifyWatchesHeld(), int(recorder.follower.watchedPaths().size()));
}

void TestFileFollower::toldWhenTheWriterIsDone_data()
{
    // How a writer is done with the file: it closes it after writing, or
    // renames a whole new file onto the path.
    QTest::addColumn<bool>("renamed");
    QTest::newRow("closed after writing") << false;
    QTest::newRow("renamed onto the path") << true;
}

void TestFileFollower::toldWhenTheWriterIsDone()
{
    // A writer that is done is told at once, not after the quiet period
    // that waits for writers that keep the file open. With a quiet period of
    // a minute, anything told within the bound was told for the writer
    // being done.
    QFETCH(bool, renamed);
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    Recorder recorder(path("f.bin"));
    recorder.follower.setQuietPeriod(60000);
    QList<QByteArray> written;
    for (char byte = 'a'; byte <= 'e'; ++byte) {
        written.append(QByteArray(400, byte));
        writeFile(path(renamed ? "f.tmp" : "f.bin"), written.last());
        if (renamed) {
            QCOMPARE(::rename(QFile::encodeName(path("f.tmp")).constData(),
                         QFile::encodeName(path("f.bin")).constData()),
                0);
        }
        const QString told = QString::number(recorder.seen.size());
        QVERIFY2(recorder.waitFor(written.last()),
            qPrintable(QString("write %1 not told, after %2 told").arg(byte).arg(told)));
    }
    // Each told once: each change's wait ended with that change told, and
    // nothing was told between them.
    QCOMPARE(recorder.seen, written);
}

void TestFileFollower::emptiedThenWritten()
{
    // A writer that empties the file and closes it, then opens it again to
    // write: the empty file is a rewrite just begun, not news. It waits
    // like a writer that keeps the file open (a quiet period of a minute
    // here), and the writer's next close tells the whole file.
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    Recorder recorder(path("f.bin"));
    recorder.follower.setQuietPeriod(60000);
    writeFile(path("f.bin"), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(
        recorder.follower.isSettling() || !recorder.seen.isEmpty(), 5000); // the close was taken
    const QByteArray theirs(400, 't');
    writeFile(path("f.bin"), theirs);
    QVERIFY(recorder.waitFor(theirs));
    QCOMPARE(recorder.seen, QList<QByteArray>({ theirs }));
}

void TestFileFollower::writerThatKeepsTheFileOpen()
{
    // A writer that keeps the file open is told once it has been quiet for
    // a moment, and one that never rests is told all the same, now and then.
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    FileFollower follower(path("f.bin"));
    QSignalSpy spy(&follower, &FileFollower::changed);
    QFile file(path("f.bin"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    QElapsedTimer delay;
    delay.start();
    QVERIFY(file.write("quiet after this") > 0 && file.flush());
    QVERIFY(spy.wait(5000));
    // Told once the writer rested for the quiet period of 100 ms, not
    // sooner: a writer's pause between two parts is not its end. And told
    // by that, not by the longest delay.
    QVERIFY2(
        delay.elapsed() >= FileFollower::quietMs && delay.elapsed() < FileFollower::longestDelayMs,
        qPrintable(QStringLiteral("told %1 ms after the write").arg(delay.elapsed())));

    QTimer busy; // a write every 20 ms, for as long as the test lets it
    connect(&busy, &QTimer::timeout, &file, [&file] { file.write("x") && file.flush(); });
    busy.start(20);
    delay.restart();
    QVERIFY(spy.wait(5000));
    QVERIFY2(delay.elapsed() < 2 * qint64(FileFollower::longestDelayMs),
        qPrintable(QStringLiteral("a busy writer told after %1 ms").arg(delay.elapsed())));
    QVERIFY(busy.isActive());
}

void TestFileFollower::polling()
{
    // Where the kernel reports nothing (a network file system), the path is
    // looked at once a second: a change is told within about that, and
    // the folder made again is followed too.
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    FileFollower follower(path("f.bin"), FileFollower::Mode::Polling);
    QVERIFY(follower.isPolling());
    QVERIFY(follower.watchedPaths().isEmpty()); // nothing from the kernel
    QSignalSpy spy(&follower, &FileFollower::changed);

    QElapsedTimer delay;
    QVERIFY(run("printf t | dd of=f.bin conv=notrunc status=none"));
    delay.start();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 3000);
    QVERIFY2(delay.elapsed() < FileFollower::pollMs + FileFollower::longestDelayMs,
        qPrintable(QString::number(delay.elapsed())));
    QVERIFY(run("mv f.bin g.bin; sleep 1.5; printf 'new' > f.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 3000);
    QCOMPARE(readFile(path("f.bin")), QByteArray("new"));
    // Nothing else was told meanwhile: the next change is the third.
    QVERIFY(run("printf 'last' > f.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 3, 3000);
    QCOMPARE(readFile(path("f.bin")), QByteArray("last"));
}

void TestFileFollower::unwatchableFolder()
{
    // A folder on the way that may be passed through but not listed (mode
    // 0311): the kernel will not watch it for us, so the file is polled, and
    // a change is still told. Once it may be listed, the notices are back.
    QVERIFY(QFile::setPermissions(dir->path(),
        QFile::permissions(dir->path()) | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
            | QFile::ExeGroup));
    QVERIFY(QDir(dir->path()).mkdir("dark"));
    writeFile(path("dark/f.bin"), QByteArray(400, 'o'));
    QVERIFY(QFile::setPermissions(path("dark/f.bin"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther));
    QVERIFY(QFile::setPermissions(
        path("dark"), QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    auto nobody = std::make_unique<TestSupport::AsNobody>(); // root would be let in anyway
    Recorder recorder(path("dark/f.bin"));
    QVERIFY2(recorder.follower.isPolling(), qPrintable(recorder.follower.watchedPaths().join(' ')));
    writeFile(path("dark/f.bin"), QByteArray(400, 't'));
    QVERIFY(recorder.waitFor(QByteArray(400, 't')));

    // The folder may be listed again: a look walks the way again, and the
    // kernel's notices take over from polling.
    nobody.reset();
    QVERIFY(QFile::setPermissions(path("dark"), QFile::permissions(dir->path())));
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.follower.isPolling(), 3 * FileFollower::pollMs);
    QVERIFY(recorder.follower.watchedPaths().contains(path("dark/f.bin")));
    writeFile(path("dark/f.bin"), QByteArray(400, 'l'));
    QVERIFY(recorder.waitFor(QByteArray(400, 'l')));
}

void TestFileFollower::sshfsMount()
{
    // A change made on the server side of a default sshfs mount: told
    // within about the poll's period, although stat() on the mount answers
    // from sshfs's cache for 20 s.
#ifndef BLOCKEDIT_SSHFS_TEST
    QSKIP("built without the session tests, or without sshd and sshfs: the package build's suite");
#endif
    QString why;
    const auto sshfs = sshfsWithFile(&why);
    if (!sshfs)
        QSKIP(qPrintable(why));
    const QString onServer = sshfs->serverFolder() + "/f.bin";
    const QString mounted = sshfs->mountPoint() + "/f.bin";
    QCOMPARE(readFile(mounted), QByteArray(400, 'o'));
    Recorder recorder(mounted);
    QVERIFY(recorder.follower.isPolling());

    for (const char byte : { 't', 'l' }) {
        QElapsedTimer delay;
        writeFile(onServer, QByteArray(400, byte));
        delay.start();
        QVERIFY2(
            recorder.waitFor(QByteArray(400, byte), 25000), "a change on the server was not told");
        qInfo("a change on the server told after %lld ms", delay.elapsed());
        QVERIFY2(delay.elapsed() < 2 * qint64(FileFollower::pollMs) + FileFollower::longestDelayMs,
            qPrintable(QStringLiteral("told after %1 ms").arg(delay.elapsed())));
    }
    QCOMPARE(recorder.seen, QList<QByteArray>({ QByteArray(400, 't'), QByteArray(400, 'l') }));
}

void TestFileFollower::serverStopsAnswering()
{
    // The sshfs process stops, as a connection that hangs: every call on
    // the mount waits. The follower's looks wait on their own thread: the
    // event loop goes on, the follower says the file cannot be reached, and
    // once sshfs goes on again it says so and tells the change made on the
    // server meanwhile.
#ifndef BLOCKEDIT_SSHFS_TEST
    QSKIP("built without the session tests, or without sshd and sshfs: the package build's suite");
#endif
    QString why;
    const auto sshfs = sshfsWithFile(&why);
    if (!sshfs)
        QSKIP(qPrintable(why));
    const QString onServer = sshfs->serverFolder() + "/f.bin";
    const QString mounted = sshfs->mountPoint() + "/f.bin";
    QCOMPARE(readFile(mounted), QByteArray(400, 'o'));
    Recorder recorder(mounted);
    QVERIFY(recorder.follower.isPolling());
    QSignalSpy reachable(&recorder.follower, &FileFollower::reachableChanged);

    // A clock on the event loop: its longest gap is the longest the thread
    // was held up, over the stop until the follower tells it (at least
    // unansweredMs, with the polls that come meanwhile).
    QTimer tick;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QObject::connect(&tick, &QTimer::timeout, &tick,
        [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    QVERIFY(sshfs->stopAnswering());
    writeFile(onServer, QByteArray(400, 'x'));
    sinceTick.start();
    tick.start(10);
    QVERIFY2(reachable.wait(FileFollower::pollMs + FileFollower::unansweredMs + 5000),
        "not told that the file cannot be reached");
    QCOMPARE(reachable.last().first().toBool(), false);
    QVERIFY2(longestGap < 500,
        qPrintable(QStringLiteral("the event loop was held up for %1 ms").arg(longestGap)));
    QVERIFY(recorder.seen.isEmpty());

    sshfs->answerAgain();
    QVERIFY2(recorder.waitFor(QByteArray(400, 'x'), 25000),
        "the change on the server was not told once sshfs went on");
    QCOMPARE(reachable.size(), 2);
    QCOMPARE(reachable.last().first().toBool(), true);
    QVERIFY(recorder.follower.isReachable());
    QCOMPARE(recorder.seen, QList<QByteArray>({ QByteArray(400, 'x') }));
}

void TestFileFollower::quietForOtherFiles()
{
    // A busy folder (downloads, a build): files come and go beside the one
    // followed, which is not told of them.
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    Recorder recorder(path("f.bin"));
    QVERIFY(run("for i in $(seq 50); do echo $i > other$i; mv other$i moved$i; done; rm moved*"));
    // The first change told is the file's own.
    writeFile(path("f.bin"), QByteArray(400, 'n'));
    QVERIFY(recorder.waitFor(QByteArray(400, 'n')));
    QCOMPARE(recorder.seen.size(), 1);
    QVERIFY(recorder.follower.watchedPaths().contains(path("f.bin")));
}

void TestFileFollower::writtenWithinOneTickOfTheClock()
{
    // Where the file system's timestamps are coarser than the writes come,
    // a write in place of the same size leaves the file's size and times as
    // they were: only the file's own notice tells it. The preloaded library
    // stops the file's clock.
    if (!faults.loaded())
        QSKIP("libsyscallfaults.so is not preloaded: it stops the file's clock");
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    faults.freezeTimes(QFile::encodeName(path("f.bin")).constData());
    const auto thaw = qScopeGuard([] { faults.freezeTimes(nullptr); });
    Recorder recorder(path("f.bin"));
    QList<QByteArray> written;
    for (const char byte : { 'a', 'b' }) {
        written.append(QByteArray(400, byte));
        QFile file(path("f.bin"));
        QVERIFY(file.open(QIODevice::ReadWrite)); // in place, not emptied first
        QCOMPARE(file.write(written.last()), qint64(400));
        file.close();
        QVERIFY2(recorder.waitFor(written.last()), byte == 'a' ? "a" : "b");
    }
    QCOMPARE(recorder.seen, written);
}

void TestFileFollower::mountsFollowed_data()
{
    QTest::addColumn<bool>("bind");
    // The file's folder is a medium (a USB stick, an SD card, an automount)
    // taken out and put back with the file changed elsewhere meanwhile.
    QTest::newRow("the folder mounted again") << false;
    // Another folder is bind-mounted over the file's folder, then taken off.
    QTest::newRow("a folder bind-mounted over it") << true;
}

void TestFileFollower::mountsFollowed()
{
    // A mount makes no inotify notice in any folder: the follower watches
    // the mount table, and shows the file the path names now, then every
    // write to it.
    QFETCH(bool, bind);
    const QString folder = path("medium"), other = path("other");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(other));
    const QString file = folder + "/f.bin";
    // The folder's own file, hidden while something is mounted over it.
    writeFile(file, bind ? "first" : "beneath");
    QString why;
    if (!bind && !TestSupport::mountTmpfs(folder, "size=64k", &why))
        QSKIP(qPrintable(why));
    if (bind && !TestSupport::enterPrivateMounts(&why))
        QSKIP(qPrintable(why));
    const auto unmountAll = qScopeGuard([&] {
        TestSupport::unmount(folder);
        TestSupport::unmount(folder);
    });
    if (!bind)
        writeFile(file, "first");
    writeFile(other + "/f.bin", "the other folder's");
    Recorder recorder(file);
    // A file the mount brings is whole: told at once, not after a quiet
    // period (a minute here).
    recorder.follower.setQuietPeriod(60000);

    if (bind) {
        QVERIFY2(TestSupport::bindMount(other, folder, &why), qPrintable(why));
        QVERIFY(recorder.waitFor("the other folder's"));
    } else {
        // Taken out: the path names the folder's own file again. Told, the
        // follower has taken the unmount.
        TestSupport::unmount(folder);
        QVERIFY(recorder.waitFor("beneath"));
        QVERIFY2(TestSupport::mountTmpfs(folder, "size=64k", &why), qPrintable(why));
        writeFile(file, "put back");
        QVERIFY(recorder.waitFor("put back"));
    }
    // Followed on the medium the path now leads to.
    writeFile(file, "written after the mount");
    QVERIFY2(recorder.waitFor("written after the mount"),
        qPrintable(recorder.follower.watchedPaths().join(' ')));
    if (bind) {
        TestSupport::unmount(folder);
        QVERIFY(recorder.waitFor("first"));
        writeFile(file, "the first again, written");
        QVERIFY(recorder.waitFor("the first again, written"));
    }
}

void TestFileFollower::linksResolvedAsTheKernelDoes_data()
{
    // A tree made by ln(1), and the path the window opens: the follower's
    // walk must end where the system's realpath() does, and a write there
    // must be told.
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("opened");
    const QString files = "mkdir -p x y/deep; echo 1 > f.bin; echo 2 > x/f.bin; echo 3 > y/f.bin; ";
    const auto row = [&files](const char *name, const char *links, const char *opened) {
        QTest::newRow(name) << files + links << QString(opened);
    };
    row("relative link", "ln -s ../y/f.bin x/link", "x/link");
    row("absolute link", "ln -s \"$PWD/y/f.bin\" x/link", "x/link");
    row("a chain", "ln -s link2 x/link; ln -s ../f.bin x/link2", "x/link");
    // The kernel opens y/f.bin: ".." goes up from where x/sub leads.
    row("\"..\" after a link", "ln -s ../y/deep x/sub; ln -s sub/../f.bin x/link", "x/link");
    row("\"..\" in the opened path, after a link", "ln -s ../y/deep x/sub", "x/sub/../f.bin");
    row("a folder link, then the file", "ln -s ../y x/to-y", "x/to-y/f.bin");
}

void TestFileFollower::linksResolvedAsTheKernelDoes()
{
    QFETCH(QString, tree);
    QFETCH(QString, opened);
    QVERIFY(run(tree));
    const QString path = this->path(opened);
    const QString real = QFileInfo(path).canonicalFilePath();
    QVERIFY2(!real.isEmpty(), "realpath() found no file");
    QString walked;
    FileFollower::stepsOfPath(path, &walked);
    QCOMPARE(walked, real);

    Recorder recorder(path);
    writeFile(real, "written where the system opens it");
    QVERIFY2(recorder.waitFor("written where the system opens it"),
        qPrintable(recorder.follower.watchedPaths().join(' ')));
}

QTEST_GUILESS_MAIN(TestFileFollower)
#include "tst_filefollower.moc"
