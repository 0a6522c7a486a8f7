// Helpers shared by the tests: capturing trace lines, answering the start-up
// file dialog, clicking check boxes where the style draws them, files on
// disk, another program's lock and writes. Mounts, sshd and sshfs, and
// running as nobody are in mounts.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class MainWindow;
class QTableWidget;
class QWidget;

namespace TestSupport {

// Collects the lines written to the debug stream while it lives, debug
// messages and warnings apart, and restores the previous handler after.
class TraceCapture
{
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    QStringList debugLines;
    QStringList warningLines;
    void clear();
};

// The controls of the preloaded fault library (syscallfaults.cpp), each
// null where the test runs without it.
struct SyscallFaults
{
    SyscallFaults(); // looks them up in the running program
    bool loaded() const { return arm && disarm && durable && release && held && freezeTimes; }
    void (*arm)(const char *path, const char *plan) = nullptr;
    const char *(*disarm)() = nullptr; // the calls counted, space-separated
    const char *(*durable)(size_t *size) = nullptr;
    void (*release)() = nullptr;
    int (*held)() = nullptr;
    void (*freezeTimes)(const char *path) = nullptr;
};

// How many inotify watches this process holds, as the kernel counts them: a
// watch never ended stays until inotify runs out, whatever a list of them
// says.
int inotifyWatchesHeld();

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);

// Whether this build runs under AddressSanitizer, several times slower:
// randomized tests take fewer rounds there, rather than a longer limit.
constexpr bool underSanitizers =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Ten bytes: the given data bytes (padded with 00) followed by correct check bytes.
QByteArray validBlock(const QByteArray &data);

// What the file must hold after an edit sets bit (0..63) of block row to
// value, worked out apart from the program: short blocks up to the edited one
// are completed with zero data bytes, then the bit changes and the block's
// check bytes are recomputed. Nothing else moves.
QByteArray expectedAfterEdit(QByteArray file, int row, int bit, bool value);

// Data bit (0..63, the most significant bit of data byte 0 first) of block
// row as file holds it; false for a byte past its end.
bool bitAt(const QByteArray &file, int row, int bit);

// Byte index of bytes as the grid must show it: two uppercase hex digits, or
// empty text for a byte the file does not have.
QString expectedHex(const QByteArray &bytes, int index);

// Compares the hex texts and check states of all forty rows with file, and
// the marks on check bytes that differ from their data bytes.
void verifyGrid(QTableWidget *table, const QByteArray &file);

// Answers the next modal file dialog from the event loop: selects path and
// accepts, or cancels when path is empty. Where the dialog does not take the
// path (its "File not found" box), the box and the dialog are closed and
// takeDialogTrouble() says what was seen, so that no test waits for ever.
void answerFileDialog(const QString &path);
QString takeDialogTrouble();

// Builds the window as the program does, answering its dialog with path, and
// waits until it is on screen. Fails the test at once, with the text of what
// was shown, if the dialog did not take the path.
std::unique_ptr<MainWindow> openWindow(const QString &path);

QTableWidget *gridOf(MainWindow *window);

// The hex texts "00".."FF" that the style would cut short in the grid's hex
// and check-byte cells, each with its width and the room it had; empty when
// every one is readable.
QStringList elidedHexTexts(QTableWidget *table);
// The status bar's message, whole, with the file's whole path, as its
// tooltip gives it; and as the bar shows it, with the file's name, shortened
// to fit where even that is too long.
QString statusText(MainWindow *window);
QString shownStatusText(MainWindow *window);

// Clicks the check indicator of the cell at (row, col) with the mouse, and
// lets the save it starts sync to the disk, as a user's next click would
// come after it on a fast disk.
void clickBox(QTableWidget *table, int row, int col, bool waitForTheSync = true);
// Runs the event loop until the window's save is synced (or timeoutMs has
// passed: false).
bool waitForSync(QWidget *window, int timeoutMs = 10000);

// Another program writing the file as a script would, without the lock: a
// process of the test's own binary that rewrites blocks 20 to 39 in place
// every intervalMs until its input closes, then writes a last round and
// prints its number. theirBlocks(n) is what round n writes.
int rewriteBlocks(const char *file, int intervalMs);
QByteArray theirBlocks(int round);

// Another program's save: the lock on the block area, taken on an open of
// its own (an open-file-description lock excludes every other open of the
// file, in this process too), what it writes under it, and its end.
class LockHolder
{
public:
    explicit LockHolder(const QString &path);
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool isLocked() const { return locked; }
    bool write(const QByteArray &bytes);
    void release();

private:
    int fd;
    bool locked = false;
};

} // namespace TestSupport
