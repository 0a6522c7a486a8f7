/*
 * Drives the window from outside and works out, apart from it, what the file and the grid must
 * hold. A block is ten bytes, eight of data and two check bytes; validBlock() builds one, and
 * expectedAfterEdit(), verifyGrid() and theirBlocks() rest on it. openWindow() queues its answer
 * before it builds the window, as a modal dialog blocks the caller, and the timers leave what went
 * wrong in dialogTrouble. Message capture also goes through file statics, so one TraceCapture may
 * live at a time. LockHolder and rewriteBlocks() play other programs on the same file.
 */
#include "testsupport.h"

#include "checkbytes.h"
#include "editsession.h"
#include "layout.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>

namespace TestSupport {

// A Qt message handler is a plain function with no context argument, so it finds the living
// capture through this pointer.
static TraceCapture *activeCapture = nullptr;
static QtMessageHandler previousHandler = nullptr;

// Messages of other types are dropped while a capture lives, and nothing is passed on to
// previousHandler.
static void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        activeCapture->debugLines.append(message);
    else if (type == QtWarningMsg)
        activeCapture->warningLines.append(message);
}

TraceCapture::TraceCapture()
{
    // Set before the handler is installed: captureMessage() uses the pointer unchecked, and a
    // message may come at once. The destructor undoes the two in reverse order for the same
    // reason.
    activeCapture = this;
    previousHandler = qInstallMessageHandler(captureMessage);
}

TraceCapture::~TraceCapture()
{
    qInstallMessageHandler(previousHandler);
    activeCapture = nullptr;
}

void TraceCapture::clear()
{
    debugLines.clear();
    warningLines.clear();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

SyscallFaults::SyscallFaults()
{
    const auto find = [](auto &control, const char *name) {
        using Control = std::remove_reference_t<decltype(control)>;
        // RTLD_DEFAULT searches the libraries already in the process, a preloaded one included. A
        // name that is not found gives null, which makes loaded() false.
        control = reinterpret_cast<Control>(dlsym(RTLD_DEFAULT, name));
    };
    find(arm, "syscallfaults_arm");
    find(disarm, "syscallfaults_disarm");
    find(durable, "syscallfaults_durable");
    find(release, "syscallfaults_release");
    find(held, "syscallfaults_held");
    find(freezeTimes, "syscallfaults_freeze_times");
}

int inotifyWatchesHeld()
{
    int count = 0;
    const QDir fds("/proc/self/fd");
    // The links in this folder mostly name no real path (pipes, sockets, anonymous inodes), and
    // QDir lists such dangling links only with the System filter.
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        // readlink() adds no terminating zero; the zeroed array and the byte held back supply it.
        // A descriptor closed since the listing, such as the listing's own, fails here and is
        // skipped.
        if (::readlink(link.constData(), target, sizeof target - 1) <= 0
            || qstrcmp(target, "anon_inode:inotify") != 0)
            continue;
        // The kernel writes one "inotify wd:" line here for each watch of the descriptor, so
        // counting the lines counts the watches.
        QFile info("/proc/self/fdinfo/" + fd);
        if (info.open(QIODevice::ReadOnly))
            count += int(info.readAll().count("inotify wd:"));
    }
    return count;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A failed check marks the running test as failed and leaves this function, but the caller
    // carries on.
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray validBlock(const QByteArray &data)
{
    // Pads with zeros and, by the last argument, cuts longer data to eight bytes. Data 80 followed
    // by seven zeros gets the check bytes 7F 02.
    QByteArray block = data.leftJustified(8, '\0', true);
    const Blocks::CheckBytes check = Blocks::computeCheckBytes(block);
    block.append(char(check.xorByte));
    block.append(char(check.parityByte));
    return block;
}

QByteArray expectedAfterEdit(QByteArray file, int row, int bit, bool value)
{
    for (int r = 0; r <= row; ++r) {
        const int start = r * 10;
        // With 25 bytes and row 4, blocks 0 and 1 are whole; block 2 is completed from its 5 bytes
        // to end at 30, then blocks 3 and 4 are added as zero blocks, giving 50. Going upwards
        // keeps start within the file at every step.
        if (start + 10 > file.size())
            file =
                file.left(start) + validBlock(file.mid(start, 8)); // nothing follows a short block
    }
    QByteArray data = file.mid(row * 10, 8);
    // Bit 0 is the most significant. Bit 9 is in byte 1 with mask 40, so setting it turns A7 into
    // E7.
    const char mask = char(0x80 >> (bit % 8));
    data[bit / 8] = value ? char(data.at(bit / 8) | mask) : char(data.at(bit / 8) & ~mask);
    file.replace(row * 10, 10, validBlock(data));
    return file;
}

bool bitAt(const QByteArray &file, int row, int bit)
{
    const int at = row * 10 + bit / 8;
    // The size test comes first, so at() is not reached past the end. For bit 9 the shift is 6,
    // and A7 gives 0.
    return at < file.size() && (quint8(file.at(at)) >> (7 - bit % 8)) & 1;
}

QString expectedHex(const QByteArray &bytes, int index)
{
    if (index >= bytes.size())
        return QString();
    // Without the cast to quint8, a byte from 80 up could be taken as negative where char is
    // signed. The padding makes 7 read "07".
    return QString::number(quint8(bytes.at(index)), 16).toUpper().rightJustified(2, '0');
}

void verifyGrid(QTableWidget *table, const QByteArray &file)
{
    QCOMPARE(table->rowCount(), 40);
    for (int row = 0; row < 40; ++row) {
        // Past the end of the file this is short or empty, and expectedHex() then expects empty
        // cells.
        const QByteArray block = file.mid(row * 10, 10);
        for (int col = 0; col < 10; ++col)
            QCOMPARE(table->item(row, col)->text(), expectedHex(block, col));
        const QByteArray correct = validBlock(block.left(8));
        for (int col = 8; col < 10; ++col) {
            // A check byte the file lacks is not wrong, just absent: it must have neither tooltip
            // nor colour.
            const bool wrong = col < block.size() && block.at(col) != correct.at(col);
            QCOMPARE(table->item(row, col)->toolTip(),
                wrong ? "Expected " + expectedHex(correct, col) : QString());
            QCOMPARE(table->item(row, col)->data(Qt::ForegroundRole).isValid(), wrong);
        }
        for (int bit = 0; bit < 64; ++bit) {
            // The block is already cut out, hence row 0. Bits 0 to 63 stay within the eight data
            // bytes, and their boxes start at column 10.
            const bool set = bitAt(block, 0, bit);
            QCOMPARE(table->item(row, 10 + bit)->checkState(), set ? Qt::Checked : Qt::Unchecked);
        }
    }
}

// Empty means no trouble. It is filled from timers, while the caller is blocked in the dialog.
static QString dialogTrouble;

// Runs while the answer is being taken. Whatever is still modal then (the
// dialog's own "File not found" box, or the dialog that did not close) is
// noted with its text and closed, the box first, then the dialog.
static void closeWhatStaysOpen()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    // The first thing seen is kept: the box says why the path was refused, while the dialog found
    // open after it is a consequence.
    if (dialogTrouble.isEmpty()) {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            dialogTrouble = QStringLiteral("the file dialog showed a box: ") + box->text();
        else
            dialogTrouble = QStringLiteral("the file dialog stayed open (%1)")
                                .arg(QLatin1String(modal->metaObject()->className()));
    }
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
    // Looks again, since closing a box uncovers the dialog beneath. The chain ends once nothing is
    // modal.
    QTimer::singleShot(50, closeWhatStaysOpen);
}

static void answerWhenShown(const QString &path, int triesLeft)
{
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!dialog) {
        // With the 500 tries answerFileDialog() gives, 10 ms apart, this waits about five seconds
        // for the dialog.
        if (triesLeft > 0)
            QTimer::singleShot(10, [path, triesLeft] { answerWhenShown(path, triesLeft - 1); });
        else
            dialogTrouble = QStringLiteral("no file dialog appeared");
        return;
    }
    if (path.isEmpty()) {
        dialog->reject();
        return;
    }
    dialog->selectFile(path);
    // accept() returns only once a box it opens is closed.
    QTimer::singleShot(500, closeWhatStaysOpen);
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog keeps its override protected
}

void answerFileDialog(const QString &path)
{
    dialogTrouble.clear();
    // Call this before the code that opens the dialog: the timer fires inside the dialog's own
    // event loop, when the caller can no longer act.
    QTimer::singleShot(0, [path] { answerWhenShown(path, 500); });
}

QString takeDialogTrouble()
{
    QString trouble = dialogTrouble;
    dialogTrouble.clear();
    return trouble;
}

std::unique_ptr<MainWindow> openWindow(const QString &path)
{
    answerFileDialog(path);
    auto window = std::make_unique<MainWindow>();
    const QString trouble = takeDialogTrouble();
    // qFail() records the failure without leaving the function, so the caller still gets a window.
    if (!trouble.isEmpty())
        QTest::qFail(qPrintable(trouble + " (answering it with " + path + ")"), __FILE__, __LINE__);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window was not exposed");
    return window;
}

QStringList elidedHexTexts(QTableWidget *table)
{
    // Each of "00".."FF" in a hex cell, laid out as the style paints it:
    // inside the cell's text rectangle less the style's text margins, in the
    // cell's own font. The style elides a text whose natural width exceeds
    // that room.
    QStyle *style = table->style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    // The cells tried are left showing "FF", so the grid no longer matches the file after this
    // call.
    const QSignalBlocker quiet(table); // the window would put the byte's own text back

    QStringList elided;
    // One data column stands for all eight; the two check-byte columns are measured themselves.
    for (int col : { 0, 8, 9 }) {
        QTableWidgetItem *item = table->item(5, col);
        for (int byte = 0; byte <= 0xFF; ++byte) {
            item->setText(QString::number(byte, 16).toUpper().rightJustified(2, '0'));
            QStyleOptionViewItem option;
            option.initFrom(table->viewport());
            option.widget = table;
            option.rect = table->visualItemRect(item);
            // Whatever the item's font leaves unset is taken from the table's font.
            option.font = item->font().resolve(table->font());
            option.fontMetrics = QFontMetrics(option.font);
            option.text = item->text();
            option.features = QStyleOptionViewItem::HasDisplay;
            option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
            const int room =
                style->subElementRect(QStyle::SE_ItemViewItemText, &option, table).width()
                - 2 * margin;

            QTextLayout layout(option.text, option.font);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLineWidth(room);
            layout.endLayout();
            // Either measure is enough to report the text: the laid-out width is fractional, while
            // elidedText() goes by the font metrics.
            if (line.naturalTextWidth() > room
                || option.fontMetrics.elidedText(option.text, Qt::ElideRight, room) != option.text)
                elided << QString("%1 (%2 px of %3)")
                              .arg(option.text)
                              .arg(line.naturalTextWidth())
                              .arg(room);
        }
    }
    return elided;
}

QTableWidget *gridOf(MainWindow *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
}

QString statusText(MainWindow *window) { return window->statusBar()->toolTip(); }

QString shownStatusText(MainWindow *window) { return window->statusBar()->currentMessage(); }

void clickBox(QTableWidget *table, int row, int col, bool waitForTheSync)
{
    QTableWidgetItem *item = table->item(row, col);
    // Scrolling comes first: visualItemRect() is in viewport coordinates, and a click on a cell
    // out of view would miss it.
    table->scrollToItem(item);
    QStyleOptionViewItem option;
    option.initFrom(table);
    option.rect = table->visualItemRect(item);
    // The style gives a rectangle for the indicator only if the option says there is one.
    option.features = QStyleOptionViewItem::HasCheckIndicator;
    const QRect box =
        table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    if (waitForTheSync)
        waitForSync(table->window());
}

bool waitForSync(QWidget *window, int timeoutMs)
{
    auto *session = window->findChild<Blocks::EditSession *>();
    QElapsedTimer waited;
    waited.start();
    while (session && session->isSyncing() && waited.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // Asks the session again instead of going by the time, so a sync that ended just at the limit
    // counts as done. A window without a session has nothing to wait for.
    return !session || !session->isSyncing();
}

QByteArray theirBlocks(int round)
{
    QByteArray rows;
    // Round 3 writes "325" into row 25. Rows stay below 100, so no two rounds share a block's
    // text.
    for (int row = 20; row < 40; ++row)
        rows += validBlock(QByteArray::number(round * 100 + row));
    return rows;
}

int rewriteBlocks(const char *file, int intervalMs)
{
    // Neither creates nor truncates: a missing file ends the process with 1, and blocks 0 to 19
    // stay untouched.
    const int fd = ::open(file, O_WRONLY);
    if (fd < 0)
        return 1;
    ::fcntl(0, F_SETFL, O_NONBLOCK);
    for (int round = 1;; ++round) {
        char c;
        // The non-blocking read gives -1 while the input is open and silent, and 0 once it is
        // closed. It is asked before the write, so a whole round follows the close and its number
        // is the one printed.
        const bool last = ::read(0, &c, 1) == 0;
        const QByteArray rows = theirBlocks(round);
        // Offset 200 is block 20, at ten bytes a block.
        if (::pwrite(fd, rows.constData(), size_t(rows.size()), 200) != rows.size())
            return 1;
        if (last) {
            std::printf("%d\n", round);
            return ::close(fd) == 0 ? 0 : 1;
        }
        ::usleep(useconds_t(intervalMs) * 1000);
    }
}

LockHolder::LockHolder(const QString &path)
    : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
{
    // Zeroing sets the start to 0 and l_pid to 0, which open-file-description locks require.
    struct flock area = {};
    area.l_type = F_WRLCK;
    area.l_whence = SEEK_SET;
    area.l_len = Blocks::blockAreaSize;
    // F_OFD_SETLK does not wait: if another open holds a conflicting lock, locked stays false.
    locked = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &area) == 0;
}

bool LockHolder::write(const QByteArray &bytes)
{
    // Truncating first makes the file end exactly where bytes does; other readers may see it empty
    // in between. The lock covers a byte range, so it outlasts the truncation.
    return ::ftruncate(fd, 0) == 0
        && ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) == ssize_t(bytes.size());
}

void LockHolder::release()
{
    if (fd >= 0)
        ::close(fd);
    // Closing the descriptor drops the lock. The -1 makes a second call, such as the destructor's,
    // do nothing.
    fd = -1;
}

} // namespace TestSupport
