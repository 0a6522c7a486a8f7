// The follower without a window: real programs (rm, mkdir, cp, mv, git, ln,
// dd) change the path in the ways people's tools do, and each change is told
// exactly once, after it settles, with the file then holding its final bytes.
// A later write in place must be told too: following never ends.

#include "filefollower.h"
#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using Blocks::FileFollower;
using TestSupport::readFile;
using TestSupport::writeFile;

class TestFileFollower : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void writers_data();
    void writers();
    void polling();
    void quietForOtherFiles();

private:
    // Runs a shell script in the test's folder, with this process's event
    // loop going meanwhile, so that notices are taken as they come; false,
    // with its output, if it fails.
    bool run(const QString &script);
    QString path(const QString &name) const { return dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> dir;
};

void TestFileFollower::init()
{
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
    QTest::newRow("truncated, then written in two parts")
        << "f.bin"
        << "cp ours f.bin"
        << ": > f.bin; head -c 200 theirs >> f.bin; sleep 0.02; tail -c 200 theirs >> f.bin";
    QTest::newRow("replaced by rename") << "f.bin"
                                        << "cp ours f.bin"
                                        << "cp theirs f.tmp; mv f.tmp f.bin";
    QTest::newRow("vim's save: renamed to a backup, written anew in two parts")
        << "f.bin"
        << "cp ours f.bin"
        << "mv f.bin f.bin~; : > f.bin; head -c 200 theirs >> f.bin; sleep 0.02;"
           " tail -c 200 theirs >> f.bin; rm f.bin~";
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

    FileFollower follower(path(followed));
    QVERIFY(!follower.isPolling());
    QSignalSpy spy(&follower, &FileFollower::changed);
    // What the file holds the moment the change is told.
    QList<QByteArray> seen;
    connect(
        &follower, &FileFollower::changed, this, [&] { seen.append(readFile(path(followed))); });

    QVERIFY(run(change));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 3000);
    QTest::qWait(FileFollower::longestDelayMs / 2);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(seen.first(), theirs);

    // Whatever happened to the path, a write in place is still told.
    QVERIFY(run("dd if=later of=" + followed + " conv=notrunc status=none"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 3000);
    QCOMPARE(seen.last(), later);
    QTest::qWait(FileFollower::longestDelayMs / 2);
    QCOMPARE(spy.count(), 2);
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
    QTest::qWait(FileFollower::pollMs + 200);
    QCOMPARE(spy.count(), 2);
}

void TestFileFollower::quietForOtherFiles()
{
    // A busy folder (downloads, a build): files come and go beside the one
    // followed, which is not told of them.
    writeFile(path("f.bin"), QByteArray(400, 'o'));
    FileFollower follower(path("f.bin"));
    QSignalSpy spy(&follower, &FileFollower::changed);
    QVERIFY(run("for i in $(seq 50); do echo $i > other$i; mv other$i moved$i; done; rm moved*"));
    QTest::qWait(FileFollower::longestDelayMs + 200);
    QCOMPARE(spy.count(), 0);
    QVERIFY(follower.watchedPaths().contains(path("f.bin")));
}

QTEST_GUILESS_MAIN(TestFileFollower)
#include "tst_filefollower.moc"
