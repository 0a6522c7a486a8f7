// The editor's job done with the toolkit alone and nothing else, as the
// floor its instruction counts are compared against: the same dialog and
// widget tree, no layout margins so every column is in view, 2,960 items
// with the hex cells in a fixed-width font that fits 25 pixels, the same
// trace lines, the same save, which locks the block area, reads the first
// 400 bytes, writes only over what it last read or wrote and syncs, and the
// same watch of the file, which reads it again when another program
// changes it. High-DPI scaling is on, as in the editor.

#include <QApplication>
#include <QBitArray>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds the grid once in the constructor, then works from signals: a toggled box runs
// cellChanged, which derives the new block, updates the hex cells and saves, while the file watch
// runs look, which compares the disk with what is held and refills the grid if they differ. The
// two share bytes, the last content known to be on the disk, so a finished save makes the
// following look find nothing new. Columns 0 to 9 show the ten bytes of a block, and columns 10 to
// 73 show the bits of its first eight.
class Bare : public QMainWindow
{
    Q_OBJECT

public:
    Bare()
    {
        resize(1781, 600);
        auto *central = new QWidget(this);
        auto *outer = new QVBoxLayout(central);
        outer->setContentsMargins(0, 0, 0, 0);
        auto *inner = new QVBoxLayout;
        table = new QTableWidget(central);
        table->horizontalHeader()->setMinimumSectionSize(25);
        table->horizontalHeader()->setDefaultSectionSize(25);
        inner->addWidget(table);
        outer->addLayout(inner);
        setCentralWidget(central);
        auto *menu = new QMenuBar(this);
        menu->setGeometry(0, 0, 1781, 30);
        setMenuBar(menu);
        setStatusBar(new QStatusBar(this));
        setWindowTitle(tr("MainWindow"));
        // The form's ten labelled columns come before the dialog, as in the
        // editor's form.
        table->setColumnCount(10);
        table->setHorizontalHeaderLabels({ tr("1"), tr("2"), tr("3"), tr("4"), tr("5"), tr("6"),
            tr("7"), tr("8"), tr("CRC"), tr("CRC2") });

        path = QFileDialog::getOpenFileName(this, tr("Open file"), QString(), tr("*.bin"));
        table->setColumnCount(74);
        qDebug() << path;
        QStringList labels { "1", "2", "3", "4", "5", "6", "7", "8", "C", "C2" };
        for (int i = 0; i < 64; ++i)
            labels << QString::number(i % 8 + 1);
        table->setHorizontalHeaderLabels(labels);

        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0666);
        struct stat info = {};
        ::fstat(fd, &info);
        char buffer[400];
        // A failed read returns -1, which the clamp turns into an empty array; the grid is then
        // filled with blank cells.
        bytes = QByteArray(buffer, int(qMax<ssize_t>(0, ::read(fd, buffer, sizeof buffer))));
        ::close(fd);
        qDebug() << qint64(info.st_size);
        length = info.st_size;

        // One measurement at a large size, then the size that fits.
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(72);
        // Pixels left for the two digits: the section less one, less the margin plus one on both
        // sides. With a margin of 2 that is 25 - 1 - 6 = 18.
        const int room = 25 - 1 - 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        const qreal advance = QFontMetricsF(font, table->viewport()).horizontalAdvance("DD");
        // Width grows in proportion to point size, so one measurement is enough. With room 18 and
        // an advance of 120 at 72 points, 10.8 is rounded down to the half point, 10.5, and never
        // exceeds the table's own font size.
        font.setPointSizeF(
            qMin(table->font().pointSizeF(), std::floor(72 * room / advance * 2) / 2));

        const QColor grey(228, 228, 228);
        table->setRowCount(40);
        for (int row = 0; row < 40; ++row) {
            const int start = row * 10;
            // Past the end of a short file, mid returns fewer than ten bytes or none, hence the
            // size checks below.
            const QByteArray block = bytes.mid(start, 10);
            qDebug() << block.toHex();
            for (int col = 0; col < 10; ++col) {
                auto *item =
                    new QTableWidgetItem(col < block.size() ? hex(block.at(col)) : QString());
                item->setFont(font);
                table->setItem(row, col, item);
            }
            for (int bit = 0; bit < 64; ++bit) {
                auto *item = new QTableWidgetItem;
                // The highest bit of a byte comes first: bit 10 is in byte 1, shifted right by 5.
                // The size test must stay in front, as it guards the access.
                const bool set = bit / 8 < block.size() && (block.at(bit / 8) >> (7 - bit % 8)) & 1;
                item->setData(Qt::CheckStateRole, set ? Qt::Checked : Qt::Unchecked);
                if (bit / 8 % 2 == 0)
                    item->setData(Qt::BackgroundRole, grey);
                table->setItem(row, 10 + bit, item);
            }
        }
        // Connected only after the grid is filled, since each setItem above would otherwise emit
        // cellChanged and start an edit.
        connect(table, &QTableWidget::cellChanged, this, &Bare::cellChanged);
        table->setCurrentCell(0, 0);
        setFixedSize(QSize(1900, 700).boundedTo(screen()->availableGeometry().size()));

        // The folder is watched too, because a file replaced by renaming another over it drops out
        // of the watch on the file itself.
        auto *watcher = new QFileSystemWatcher({ path, QFileInfo(path).absolutePath() }, this);
        connect(watcher, &QFileSystemWatcher::fileChanged, this, &Bare::look);
        connect(watcher, &QFileSystemWatcher::directoryChanged, this, &Bare::look);
    }

private:
    // Another program's change is shown; the program's own write is not.
    void look()
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        struct stat info = {};
        char disk[400];
        // If the file cannot be opened or examined, the grid and the held bytes stay as they are.
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        const ssize_t got = ::read(fd, disk, sizeof disk);
        ::close(fd);
        // The sizes are compared first, so a failed read never reaches memcmp with a negative
        // count. The file's length also reveals a change beyond the first 400 bytes.
        if (got == bytes.size() && info.st_size == length
            && std::memcmp(disk, bytes.constData(), size_t(got)) == 0)
            return;
        bytes = QByteArray(disk, int(qMax<ssize_t>(0, got)));
        length = info.st_size;
        // Without this, refilling the cells would emit cellChanged and be taken for edits.
        const QSignalBlocker quiet(table);
        for (int row = 0; row < 40; ++row) {
            const int start = row * 10;
            const QByteArray block = bytes.mid(start, 10);
            for (int col = 0; col < 10; ++col)
                table->item(row, col)->setText(col < block.size() ? hex(block.at(col)) : QString());
            for (int bit = 0; bit < 64; ++bit) {
                const bool set = bit / 8 < block.size() && (block.at(bit / 8) >> (7 - bit % 8)) & 1;
                table->item(row, 10 + bit)->setCheckState(set ? Qt::Checked : Qt::Unchecked);
            }
        }
    }

    static QString hex(char byte)
    {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed; 0x0A
        // becomes "A", then "0A".
        return QString::number(quint8(byte), 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }

    void cellChanged(int row, int col)
    {
        qDebug() << Q_FUNC_INFO << row << col;
        const int bit = col - 10;
        const bool value = table->item(row, col)->checkState() == Qt::Checked;
        // The setText calls below change cells of the same table and would otherwise enter this
        // slot again.
        const QSignalBlocker quiet(table);
        qDebug() << Q_FUNC_INFO << row << bit << value;
        const int start = row * 10;
        QByteArray block = bytes.mid(start, 10);
        const int index = bit / 8;
        const char old = block.at(index);
        qDebug() << row << index << 7 - bit % 8 << old;
        QBitArray bits(8);
        // QBitArray index n holds the bit worth 2^n, the reverse of the column order, so the box's
        // bit is at 7 - bit % 8.
        for (int n = 0; n < 8; ++n)
            bits.setBit(n, (quint8(old) >> n) & 1);
        qDebug() << bits;
        bits.setBit(7 - bit % 8, value);
        qDebug() << bits << bits.isEmpty() << bits.isNull() << bits.count(true);
        qDebug() << "c01" << block.size() << index;
        // The byte is flipped at the box's bit: for bit 10 the mask is 0x20, so 0x41 becomes 0x61.
        const char now = char(quint8(old) ^ (0x80u >> (bit % 8)));
        block[index] = now;
        if (now)
            qDebug() << QStringLiteral("%1").arg(QString::fromUtf8(QByteArray(1, now)));
        qDebug() << "c02" << block.size();
        table->item(row, index)->setText(hex(now));
        qDebug() << Q_FUNC_INFO << block.toHex() << row;
        // check is 0xFF XORed with the first eight bytes. parity has one bit for each byte with an
        // odd number of ones, neighbours swapped: byte 0 sets bit 1, byte 1 sets bit 0. For 0x01
        // followed by seven zeros, check is 0xFE and parity 0x02.
        quint8 check = 0xFF, parity = 0;
        for (int i = 0; i < 8; ++i) {
            check ^= quint8(block.at(i));
            if (qPopulationCount(quint8(block.at(i))) % 2)
                parity |= quint8(1u << (i ^ 1));
        }
        block[8] = char(check);
        block[9] = char(parity);
        table->item(row, 8)->setText(hex(char(check)));
        table->item(row, 9)->setText(hex(char(parity)));
        const QByteArray next = QByteArray(bytes).replace(start, 10, block);

        // The save: write only over the bytes last read or written.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        struct stat info = {};
        struct flock area = {};
        area.l_type = F_WRLCK;
        area.l_len = 400;
        char disk[400];
        // F_OFD_SETLK does not wait: if another program holds a conflicting lock, the write is
        // skipped. The lock belongs to this open descriptor and ends when it is closed.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && ::fcntl(fd, F_OFD_SETLK, &area) == 0) {
            const ssize_t got = ::read(fd, disk, sizeof disk);
            // The order matters: compare under the lock, write, sync, and only then adopt next as
            // the known content. If any step fails, bytes keeps its former value.
            if (got == bytes.size() && std::memcmp(disk, bytes.constData(), size_t(got)) == 0
                && ::pwrite(fd, next.constData(), size_t(next.size()), 0) == next.size()
                && ::fdatasync(fd) == 0)
                bytes = next;
        }
        if (fd >= 0 && ::close(fd) != 0)
            statusBar()->showMessage(tr("Could not save"));
    }

    QTableWidget *table;
    QString path;
    QByteArray bytes;
    qint64 length = 0;
};

int main(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 reads these attributes while the application object is constructed, so they must be set
    // before it; Qt 6 always scales.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    QApplication app(argc, argv);
    Bare window;
    window.show();
    return QApplication::exec();
}

#include "bare.moc"
