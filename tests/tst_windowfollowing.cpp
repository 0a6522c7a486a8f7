// The window follows its file: what another window or program writes is
// shown within a moment, the window's own saves change nothing on screen,
// and two writers never interleave.

#include "blockfile.h"
#include "editsession.h"
#include "filefollower.h"
#include "mainwindow.h"
#include "mounts.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace TestSupport;

static Blocks::FileFollower *followerOf(MainWindow *window)
{
    return window->findChild<Blocks::FileFollower *>();
}

static QByteArray fixture()
{
    QByteArray bytes;
    for (int row = 0; row < 40; ++row)
        bytes += validBlock(QByteArray::number(row * 2654435761u, 16).left(8));
    return bytes + "tail past the blocks";
}

// Whether the grid shows file: every hex cell and every box.
static bool shows(QTableWidget *table, const QByteArray &file)
{
    for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 10; ++col) {
            if (table->item(row, col)->text() != expectedHex(file, row * 10 + col))
                return false;
        }
        for (int bit = 0; bit < 64; ++bit) {
            if ((table->item(row, 10 + bit)->checkState() == Qt::Checked) != bitAt(file, row, bit))
                return false;
        }
    }
    return true;
}

class TestWindowFollowing : public QObject
{
    Q_OBJECT

private slots:
    void twoWindows();
    void anotherWriter_data();
    void anotherWriter();
    void lockHeldByAnotherProcess_data();
    void lockHeldByAnotherProcess();
    void clicksWhileAnotherProgramWrites();
    void twoWindowsClickingInTurn();
    void unrepresentableName();
    void serverStopsAnswering();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void TestWindowFollowing::twoWindows()
{
    const QString file = path("two.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto a = openWindow(file);
    auto b = openWindow(file);
    const QString reloaded = file + " was changed by another program: reloaded";

    TraceCapture trace;
    QSignalSpy toldA(followerOf(a.get()), &Blocks::FileFollower::changed);
    clickBox(gridOf(a.get()), 0, 10);
    model = expectedAfterEdit(model, 0, 0, !bitAt(model, 0, 0));
    QTRY_VERIFY_WITH_TIMEOUT(shows(gridOf(b.get()), model), 2000);
    QCOMPARE(statusText(b.get()), reloaded);
    // A's own save, told to A too: no reload, no message.
    QVERIFY(!toldA.isEmpty() || toldA.wait(5000));
    QVERIFY(statusText(a.get()).isEmpty());
    QCOMPARE(trace.debugLines.count(QString::number(model.size())), 1); // B's reload alone

    clickBox(gridOf(b.get()), 1, 11);
    model = expectedAfterEdit(model, 1, 1, !bitAt(model, 1, 1));
    QCOMPARE(readFile(file), model);
    QTRY_VERIFY_WITH_TIMEOUT(shows(gridOf(a.get()), model), 2000);
    QVERIFY(shows(gridOf(b.get()), model));
}

void TestWindowFollowing::anotherWriter_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("rewrites block 5") << "block5";
    QTest::newRow("truncates to nothing") << "truncate";
    QTest::newRow("truncates to 45 bytes") << "truncate45";
    QTest::newRow("extends past the blocks") << "extend";
    QTest::newRow("replaces by rename, as editors save") << "rename";
    QTest::newRow("removes") << "remove";
}

void TestWindowFollowing::anotherWriter()
{
    // What the grid shows after another program's change, and what the
    // next edit (bit 2 of block 4) writes.
    QFETCH(QString, change);
    const QString file = path(change + ".bin");
    const QByteArray original = fixture();
    writeFile(file, original);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());

    QByteArray theirs = original;
    if (change == "block5") {
        theirs.replace(40, 10, validBlock("theirs"));
    } else if (change == "truncate") {
        theirs.clear();
    } else if (change == "truncate45") {
        theirs.truncate(45);
    } else if (change == "extend") {
        theirs += QByteArray(5000, 'x');
    } else if (change == "rename") {
        theirs.replace(0, 10, validBlock("renamed"));
    }
    TraceCapture trace;
    if (change == "rename") {
        writeFile(path("rename.tmp"), theirs);
        QVERIFY(::rename(qPrintable(path("rename.tmp")), qPrintable(file)) == 0);
    } else if (change == "remove") {
        QVERIFY(QFile::remove(file));
    } else {
        writeFile(file, theirs);
    }

    if (change == "remove") {
        // Once the follower has let the file go, the grid still shows it as
        // last known.
        QTRY_VERIFY_WITH_TIMEOUT(!followerOf(window.get())->watchedPaths().contains(file), 5000);
        QVERIFY(shows(table, original));
        QVERIFY(trace.debugLines.isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(
            statusText(window.get()), file + " was changed by another program: reloaded", 2000);
        QVERIFY(shows(table, theirs));
        // The load's trace lines again: the length, then the forty blocks.
        QCOMPARE(trace.debugLines.size(), 41);
        QCOMPARE(trace.debugLines.first(), QString::number(theirs.size()));
        QCOMPARE(trace.debugLines.at(1), "\"" + theirs.left(10).toHex() + "\"");
    }

    // A removed file is written anew: the blocks, and nothing after them.
    if (change == "remove")
        theirs = original.left(400);
    const bool wasSet = bitAt(theirs, 3, 2);
    QSignalSpy told(followerOf(window.get()), &Blocks::FileFollower::changed);
    clickBox(table, 3, 12);
    const QByteArray expected = expectedAfterEdit(theirs, 3, 2, !wasSet);
    QCOMPARE(readFile(file).toHex(' '), expected.toHex(' '));
    QVERIFY(statusText(window.get()).isEmpty());
    QVERIFY(shows(table, expected));
    // That save lengthened a truncated or removed file: the watch reports
    // it, and the window knows it for its own.
    trace.clear();
    QVERIFY(!told.isEmpty() || told.wait(5000));
    QVERIFY2(statusText(window.get()).isEmpty(), qPrintable(statusText(window.get())));
    QCOMPARE(trace.debugLines.count(QString::number(expected.size())), 0);
}

// The second process: takes the lock an editor's save takes, says so, and
// holds it until its input closes.
static int holdLock(const char *file)
{
    const int fd = ::open(file, O_RDWR);
    struct flock area = {};
    area.l_type = F_WRLCK;
    area.l_whence = SEEK_SET;
    area.l_len = 400;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &area) != 0)
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) { }
    return 0;
}

void TestWindowFollowing::lockHeldByAnotherProcess_data()
{
    QTest::addColumn<bool>("pastPatience");
    QTest::addColumn<int>("closed"); // how often the user closes the window
    QTest::newRow("let go soon, as a slow disk's sync") << false << 0;
    QTest::newRow("held past the patience") << true << 0;
    QTest::newRow("window closed while it waits") << false << 1;
    QTest::newRow("closed after the patience") << true << 1;
    QTest::newRow("closed again, the changes dropped") << true << 2;
}

void TestWindowFollowing::lockHeldByAnotherProcess()
{
    // Another window's save holds the lock through its sync. This window
    // waits for it without freezing, and the edits made meanwhile are saved
    // the moment it is let go, with no further click. Closed meanwhile, the
    // window stays until they are on the disk.
    QFETCH(bool, pastPatience);
    QFETCH(int, closed);
    const QString file = path("locked.bin");
    const QByteArray original = fixture();
    QByteArray model = original;
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    auto *session = window->findChild<Blocks::EditSession *>();
    QVERIFY(session);
    if (pastPatience)
        session->setLockPatience(0);

    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), { "--hold-lock", file });
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine(), QByteArray("locked\n"));

    clickBox(table, 2, 10);
    clickBox(table, 4, 12);
    model = expectedAfterEdit(model, 2, 0, !bitAt(model, 2, 0));
    model = expectedAfterEdit(model, 4, 2, !bitAt(model, 4, 2));
    QVERIFY(shows(table, model));
    QCOMPARE(readFile(file), original);
    QVERIFY(session->isWaiting());
    if (pastPatience) {
        QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
            file
                + " is being saved by another program: these changes are not saved yet, and "
                  "will be as soon as it is done",
            5000);
    } else {
        QVERIFY2(statusText(window.get()).isEmpty(), qPrintable(statusText(window.get())));
    }
    if (closed > 0) {
        window->show();
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        QCOMPARE(statusText(window.get()),
            file
                + " is being saved by another program: this window closes once these changes "
                  "are saved");
    }
    if (closed > 1) {
        // Asked whether to wait; the user will not.
        QVERIFY(!window->close());
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        // Named by its name, the whole path one click away.
        QCOMPARE(box->text(),
            "Your latest changes to " + QFileInfo(file).fileName()
                + " are still waiting for another program to finish saving the file. If you "
                  "close now, they are lost.");
        QCOMPARE(box->detailedText(), file);
        box->button(QMessageBox::Discard)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
        QVERIFY(!session->isWaiting());
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(readFile(file), original);
        return;
    }
    QCOMPARE(readFile(file), original);

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(file).toHex(' '), model.toHex(' '), 5000);
    QVERIFY(shows(table, model));
    if (closed) {
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
            pastPatience
                ? file + " is saved: the changes that waited for another program are on the disk"
                : QString(),
            5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!session->isWaiting(), 5000); // told by the worker once written
}

void TestWindowFollowing::clicksWhileAnotherProgramWrites()
{
    // Another program rewrites blocks 20 to 39 fifty times a second while
    // the user clicks boxes in blocks 0 to 9. Not one click is lost, and the
    // other program's last write stands.
    const QString file = path("busy.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());

    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(), { "--rewrite-rows", file, "20" });
    QVERIFY(writer.waitForStarted(10000));
    QTest::qWait(50);
    for (int click = 0; click < 60; ++click) {
        const int row = click % 10, bit = (click * 7) % 64;
        clickBox(table, row, 10 + bit);
        const bool wasSet = bitAt(model, row, bit);
        model = expectedAfterEdit(model, row, bit, !wasSet);
        QTest::qWait(click % 3 * 10);
    }
    writer.closeWriteChannel();
    QVERIFY2(writer.waitForFinished(10000), writer.readAllStandardError().constData());
    const int rounds = writer.readAllStandardOutput().trimmed().toInt();
    QVERIFY2(rounds > 10, qPrintable(QString::number(rounds))); // it did write meanwhile
    model.replace(200, 200, theirBlocks(rounds));

    QCOMPARE(readFile(file).mid(0, 100).toHex(' '), model.mid(0, 100).toHex(' '));
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QTRY_VERIFY_WITH_TIMEOUT(shows(table, model), 3000);
}

void TestWindowFollowing::twoWindowsClickingInTurn()
{
    // Two windows on one file, clicked in turn, sometimes before the other
    // has looked at the file: every flip is in the file.
    const QString file = path("turns.bin");
    QByteArray model = fixture();
    writeFile(file, model);
    auto a = openWindow(file);
    auto b = openWindow(file);
    for (int turn = 0; turn < 20; ++turn) {
        const int row = turn, bit = turn * 3 % 64;
        clickBox(gridOf(turn % 2 ? b.get() : a.get()), row, 10 + bit);
        const bool wasSet = bitAt(model, row, bit);
        model = expectedAfterEdit(model, row, bit, !wasSet);
        QTest::qWait(QList<int> { 0, 5, 40, 150 }.at(turn % 4));
    }
    QCOMPARE(readFile(file).toHex(' '), model.toHex(' '));
    QTRY_VERIFY_WITH_TIMEOUT(shows(gridOf(a.get()), model) && shows(gridOf(b.get()), model), 3000);
}

void TestWindowFollowing::unrepresentableName()
{
    // A file whose name is not UTF-8 reaches the window, through a dialog
    // that decodes it, as a name with a replacement character. It names no
    // file: it is refused, and nothing is created.
    QVERIFY(QFile::encodeName(QStringLiteral("\u00e9")) == "\xc3\xa9"); // a UTF-8 locale
    QDir folder(path("names"));
    QVERIFY(folder.mkpath("."));
    const QByteArray latin1 = QFile::encodeName(folder.path()) + "/caf\xe9.bin";
    const int fd = ::open(latin1.constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0 && ::write(fd, "0123456789", 10) == 10 && ::close(fd) == 0);
    const QString asDecoded = QFile::decodeName(latin1);
    QVERIFY(asDecoded.contains(QChar::ReplacementCharacter));

    Blocks::BlockFile blockFile;
    const Blocks::BlockFile::Result loaded = blockFile.load(asDecoded);
    QCOMPARE(int(loaded.status), int(Blocks::BlockFile::Status::OpenFailed));
    QCOMPARE(loaded.error, QString("the name has characters this system cannot store"));
    QCOMPARE(
        int(blockFile.save({ { 0, 0, true } }).status), int(Blocks::BlockFile::Status::OpenFailed));
    // Qt cannot list the name either: ask the system.
    DIR *entries = ::opendir(latin1.left(latin1.lastIndexOf('/')).constData());
    QVERIFY(entries);
    QByteArrayList names;
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << entry->d_name;
    }
    ::closedir(entries);
    QCOMPARE(names, QByteArrayList { "caf\xe9.bin" });
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--hold-lock") == 0)
        return holdLock(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--rewrite-rows") == 0)
        return rewriteBlocks(argv[2], std::atoi(argv[3]));
    QApplication app(argc, argv);
    TestWindowFollowing test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

void TestWindowFollowing::serverStopsAnswering()
{
    // The window on a file of an sshfs mount whose sshfs process stops, as
    // a connection that hangs does: every call on the mount waits. The
    // window stays live. It says the file cannot be reached; a click is
    // drawn at once, and said not to be saved yet. Once sshfs goes on, the
    // edit is saved on top of the change made on the server meanwhile.
#ifndef BLOCKEDIT_SSHFS_TEST
    QSKIP("built without the session tests, or without sshd and sshfs: the package build's suite");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SshfsMount sshfs(dir.path());
    QString why;
    if (!sshfs.start(&why))
        QSKIP(qPrintable(why));
    const QString onServer = sshfs.serverFolder() + "/f.bin";
    const QString file = sshfs.mountPoint() + "/f.bin";
    QByteArray model = fixture();
    writeFile(onServer, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    QVERIFY(followerOf(window.get())->isPolling());

    QVERIFY(sshfs.stopAnswering());
    QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
        file + " cannot be reached now: showing what was last read",
        Blocks::FileFollower::pollMs + Blocks::FileFollower::unansweredMs + 5000);
    QElapsedTimer clicked;
    clicked.start();
    clickBox(table, 2, 10, false);
    const qint64 clickMs = clicked.elapsed();
    model = expectedAfterEdit(model, 2, 0, !bitAt(model, 2, 0));
    QVERIFY2(clickMs < 1000, qPrintable(QStringLiteral("the click took %1 ms").arg(clickMs)));
    QVERIFY(shows(table, model));
    QByteArray theirs = readFile(onServer);
    theirs.replace(300, 10, validBlock("server"));
    writeFile(onServer, theirs);
    QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
        file
            + " cannot be reached now: these changes are not saved yet, and will be as soon as "
              "it answers",
        Blocks::EditSession::unansweredMs + 5000);
    QCOMPARE(readFile(onServer), theirs);

    sshfs.answerAgain();
    model.replace(300, 10, validBlock("server"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(onServer).toHex(' '), model.toHex(' '), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
        file + " was changed by another program: reloaded, and this change saved on top of it",
        5000);
    QTRY_VERIFY_WITH_TIMEOUT(shows(table, model), 5000);
}

#include "tst_windowfollowing.moc"
