// Bad paths at start and saves that fail for real: full disks, a device in
// place of the file, a removed directory, a read-only mount, lost
// permission. The program must say so, keep the edits in the grid, keep
// working, and save everything once the fault is gone.

#include "mainwindow.h"
#include "mounts.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace TestSupport;

static QByteArray zeroBlocks()
{
    return QByteArray::fromHex(QByteArray("0000000000000000ff00").repeated(40));
}

// Fills the file system holding dir until it refuses another byte.
static void fillUp(const QString &dir)
{
    QFile filler(dir + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray chunk(1024, 'x');
    while (filler.write(chunk) > 0) { }
}

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    void unreadableFile();
    void failedSaves_data();
    void failedSaves();
    void changedByAnotherProgram();
    void readableButNotWritable();
    void danglingLinkIsNotFollowed();

private:
    QTemporaryDir dir;
};

void TestFaults::unreadableFile()
{
    const QString file = dir.filePath("secret.bin");
    writeFile(file, zeroBlocks());
    QVERIFY(QFile::setPermissions(dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther
            | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions()));

    std::unique_ptr<MainWindow> window;
    {
        AsNobody nobody;
        window = openWindow(file);
    }
    QTableWidget *table = gridOf(window.get());
    QCOMPARE(statusText(window.get()), "Could not open " + file + ": Permission denied");
    QVERIFY(table->item(0, 8)->text().isEmpty()); // nothing read
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(readFile(file), zeroBlocks()); // and nothing written
}

void TestFaults::failedSaves_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("file system full") << "full"
                                      << "No space left on device";
    QTest::newRow("file replaced by /dev/full") << "devfull"
                                                << "not a regular file";
    QTest::newRow("directory removed") << "removed"
                                       << "No such file or directory";
    QTest::newRow("mount made read-only") << "readonly"
                                          << "Read-only file system";
    QTest::newRow("write permission lost") << "permission"
                                           << "Permission denied";
}

void TestFaults::failedSaves()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const QString home = dir.filePath("home");
    QVERIFY(QDir().mkpath(home));
    QString why;
    if ((fault == "full" || fault == "readonly") && !mountTmpfs(home, "size=4k", &why))
        QSKIP(qPrintable(why));
    const auto cleanUp = qScopeGuard([&] {
        if (fault == "full" || fault == "readonly")
            unmount(home);
    });

    // The full file system starts from an empty file that has to grow; the
    // others from forty blocks.
    QByteArray model = fault == "full" ? QByteArray() : zeroBlocks();
    const QString real = home + "/real.bin";
    writeFile(real, model);
    QString path = real;
    if (fault == "devfull") {
        path = dir.filePath("link.bin");
        QVERIFY(QFile::link(real, path));
    }

    auto window = openWindow(path);
    QTableWidget *table = gridOf(window.get());
    QVERIFY(statusText(window.get()).isEmpty());

    // Inject the fault.
    std::unique_ptr<AsNobody> nobody;
    if (fault == "full") {
        fillUp(home);
    } else if (fault == "devfull") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link("/dev/full", path));
        // The window follows its path, and tells what it now names first.
        QTRY_COMPARE_WITH_TIMEOUT(statusText(window.get()),
            "Could not reload " + path + ": " + reason + ": showing what was last read", 5000);
    } else if (fault == "removed") {
        QVERIFY(QDir(home).removeRecursively());
    } else if (fault == "readonly") {
        QVERIFY2(remount(home, true, &why), qPrintable(why));
    } else if (fault == "permission") {
        QVERIFY(QFile::setPermissions(
            dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(real, QFile::ReadOwner | QFile::ReadOther));
        nobody = std::make_unique<AsNobody>();
    }

    // Two edits while the fault lasts: both fail visibly, the grid keeps them.
    const QString message = "Could not save " + path + ": " + reason;
    clickBox(table, 0, 10);
    model = expectedAfterEdit(model, 0, 0, true);
    QCOMPARE(statusText(window.get()), message);
    clickBox(table, 2, 73);
    model = expectedAfterEdit(model, 2, 63, true);
    QCOMPARE(statusText(window.get()), message);
    verifyGrid(table, model);

    // Remove the fault: the next edit saves everything, the message goes.
    if (fault == "full") {
        QVERIFY(QFile::remove(home + "/filler"));
    } else if (fault == "devfull") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(real, path));
    } else if (fault == "removed") {
        QVERIFY(QDir().mkpath(home));
    } else if (fault == "readonly") {
        QVERIFY2(remount(home, false, &why), qPrintable(why));
    } else if (fault == "permission") {
        nobody.reset();
    }
    clickBox(table, 39, 10);
    model = expectedAfterEdit(model, 39, 0, true);
    QVERIFY(statusText(window.get()).isEmpty());
    QCOMPARE(readFile(real).toHex(' '), model.toHex(' '));
    verifyGrid(table, model);
}

void TestFaults::changedByAnotherProgram()
{
    // Another program rewrites block 5 and the window edits before it has
    // had a look: that edit must not revert block 5, nor be thrown away. It
    // is saved on top of the other program's bytes, and the window shows the
    // file as it now is.
    const QString file = dir.filePath("shared.bin");
    QByteArray model = zeroBlocks() + "tail";
    writeFile(file, model);
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    clickBox(table, 1, 10);
    model = expectedAfterEdit(model, 1, 0, true);
    QCOMPARE(readFile(file), model);

    QByteArray theirs = model;
    theirs.replace(50, 10, validBlock("theirs"));
    writeFile(file, theirs);
    TraceCapture trace;
    clickBox(table, 7, 20); // no event loop in between: the window has not looked
    QCOMPARE(statusText(window.get()),
        file + " was changed by another program: reloaded, and this change saved on top of it");
    theirs = expectedAfterEdit(theirs, 7, 10, true);
    QCOMPARE(readFile(file).toHex(' '), theirs.toHex(' '));
    verifyGrid(table, theirs);
    // The edit's own nine trace lines, then the reload's: the length and
    // the forty blocks.
    QCOMPARE(trace.debugLines.size(), 9 + 41);
    QCOMPARE(trace.debugLines.first(), QString("void MainWindow::cellChanged(int, int) 7 20"));
    QCOMPARE(trace.debugLines.at(9), QString::number(theirs.size()));

    // Now the other program cuts the file short of the edited block: the
    // edit cannot be placed, so it is refused and the file shown.
    theirs.truncate(45);
    writeFile(file, theirs);
    clickBox(table, 8, 21);
    QCOMPARE(statusText(window.get()),
        file + " was changed by another program: this change was not saved");
    QCOMPARE(readFile(file).toHex(' '), theirs.toHex(' '));
    verifyGrid(table, theirs);

    clickBox(table, 2, 21);
    QVERIFY(statusText(window.get()).isEmpty());
    QCOMPARE(readFile(file).toHex(' '), expectedAfterEdit(theirs, 2, 11, true).toHex(' '));
}

void TestFaults::readableButNotWritable()
{
    // Another user's file, mode 0644: it loads for reading, and says so.
    const QString file = dir.filePath("theirs.bin");
    const QByteArray content = zeroBlocks();
    writeFile(file, content);
    QVERIFY(QFile::setPermissions(dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
            | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(
        file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    AsNobody nobody;
    QVERIFY(nobody.active());
    auto window = openWindow(file);
    QCOMPARE(statusText(window.get()), file + " is read-only: changes will not be saved");
    verifyGrid(gridOf(window.get()), content);
    clickBox(gridOf(window.get()), 0, 10);
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": Permission denied");
    QCOMPARE(readFile(file), content);
}

void TestFaults::danglingLinkIsNotFollowed()
{
    // The file is removed and a link to a file that does not exist is put in
    // its place: the save writes a file anew only where none is, so it
    // neither creates the link's target nor writes through it.
    const QString file = dir.filePath("linked.bin");
    writeFile(file, zeroBlocks());
    auto window = openWindow(file);
    QVERIFY(QFile::remove(file));
    const QString target = dir.filePath("elsewhere.bin");
    QVERIFY(QFile::link(target, file));
    clickBox(gridOf(window.get()), 0, 10);
    QCOMPARE(statusText(window.get()), "Could not save " + file + ": File exists");
    QVERIFY(!QFileInfo::exists(target));
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
