#include "mainwindow.h"

#include "bits.h"
#include "blockfile.h"
#include "blockgrid.h"
#include "checkbytes.h"
#include "editsession.h"
#include "filefollower.h"
#include "gridaccessible.h"
#include "programicon.h"
#include "screenroom.h"
#include "statusmessages.h"
#include "ui_mainwindow.h"

#include <QBitArray>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QWindow>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    table = ui->tableWidget;
    session = new Blocks::EditSession(this);
    connect(session, &Blocks::EditSession::saved, this, &MainWindow::showSaved);
    connect(session, &Blocks::EditSession::waitingLong, this,
        [this] { showNotSavedYet(Waited::ForTheLock); });
    connect(session, &Blocks::EditSession::reloaded, this, &MainWindow::showReloaded);
    // A logout asks, where it may, as a second close does.
    connect(qApp, &QGuiApplication::commitDataRequest, this, &MainWindow::commitData);
    connect(session, &Blocks::EditSession::syncingLong, this, [this] {
        if (!closeWhenSaved)
            showStatus(tr("Saving %1 to the disk…").arg(QDir::toNativeSeparators(fileName)));
    });
    connect(session, &Blocks::EditSession::unreachable, this,
        [this] { showNotSavedYet(Waited::ForAnAnswer); });
    // Screen readers get the grid's cells as named boxes and bytes, and hear
    // every message; nothing is made unless one asks.
    BlockGrid::installAccessibility(table);
    messages = new StatusMessages(statusBar(), table);
    // Beside the messages, never over them.
    cellHint = new QLabel(statusBar());
    statusBar()->addPermanentWidget(cellHint);
    // The grid is the whole window: without the layout's margins all 74
    // columns fit its fixed width, so no column hides behind a scroll bar.
    ui->verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    // The icon lives in this library's resources; a static library has to
    // register them itself. They are the pictures installed for the desktop,
    // so no theme lookup is needed.
    Q_INIT_RESOURCE(window);
    setWindowIcon(programIcon());

    fileName = QFileDialog::getOpenFileName(this, tr("Open file"), QString(), tr("*.bin"));
    messages->setPath(fileName);

    table->setColumnCount(BlockGrid::columnCount);
    qDebug() << fileName;
    BlockGrid::labelColumns(table);
    BlockGrid::installCheckByteMarks(table);

    const Blocks::BlockFile::Result loaded = session->load(fileName);
    qDebug() << session->file().length();

    const QFont hexFont = BlockGrid::hexCellFont(table);
    QByteArray remaining = session->file().bytes();
    for (int row = 0; row < Blocks::blockCount; ++row) {
        const QByteArray block = Blocks::takeBlock(remaining);
        qDebug() << block.toHex();
        BlockGrid::appendBlockRow(table, block, hexFont);
    }
    // A cancelled dialog is no failure: the window simply shows no file.
    const QString loadMessage =
        loaded.status == Blocks::BlockFile::Status::NoFile ? QString() : describe(loaded);
    // The window follows its file: whoever writes it, the grid shows what is
    // on disk.
    if (loaded.status == Blocks::BlockFile::Status::Ok
        || loaded.status == Blocks::BlockFile::Status::ReadOnly) {
        follower = new Blocks::FileFollower(fileName, this);
        connect(
            follower, &Blocks::FileFollower::changed, session, &Blocks::EditSession::fileChanged);
        connect(
            follower, &Blocks::FileFollower::reachableChanged, this, &MainWindow::showReachable);
    }

    // Only now: filling the grid reported a cellChanged for every cell placed.
    connectGrid();
    connect(table, &QTableWidget::currentCellChanged, this, &MainWindow::showCellHint);
    fitToScreen();
    // The keyboard starts on the first byte, which a screen reader names as
    // the window appears.
    table->setCurrentCell(0, 0);
    showStatus(loadMessage);
}

MainWindow::~MainWindow() { delete ui; }

// Room left around the window on Wayland for a frame the compositor draws:
// more than any desktop's title bar and borders (KWin's is 37 pixels tall at
// 150 %, sway's 25 with borders of 2), so that a 1920-pixel-wide screen still
// holds the window at 1900 by 700.
constexpr QSize serverFrameAllowance(16, 64);

void MainWindow::fitToScreen(Fit fit)
{
    // The window is 1900 by 700 wherever the screen has room for it. On a
    // smaller screen (a laptop at 150 %, 1366 x 768) it takes the room there
    // is, its frame included, and the grid scrolls to every column and row.
    const QSize wanted(1900, 700);
    const QSize room = ScreenRoom::availableSize(screen());
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // A Wayland compositor that draws the title bar itself (KWin, sway)
        // tells nobody how tall it is, nor where it puts the window. Where
        // 1900 x 700 with any title bar cannot fit, the window asks to be
        // maximized, and the compositor fits it, its own frame included;
        // asked before the window is shown, its first frame has that size.
        if (room.expandedTo(wanted + serverFrameAllowance) != room) {
            const QSize anyFrameFits = wanted.boundedTo(room - serverFrameAllowance);
            setMinimumSize(QSize(0, 0));
            if (fit == Fit::Moved && !isMaximized()) {
                // Moved there, it takes a size that fits any frame, and
                // keeps to it: asked to be maximized now, a compositor may
                // answer with the size it had for the window (sway does, for
                // a window it floats), which the toolkit would take.
                setMaximumSize(anyFrameFits);
                resize(anyFrameFits);
                return;
            }
            // A maximized window takes the size the compositor says (or
            // the compositor ends the connection); until it says one (sway
            // first leaves it to the window), a size that fits any frame.
            setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
            if (!isMaximized())
                resize(anyFrameFits);
            setWindowState(windowState() | Qt::WindowMaximized);
            return;
        }
        setWindowState(windowState() & ~Qt::WindowMaximized);
    }
    // (The frame is known once the window is on the screen; on Wayland the
    // toolkit draws the title bar itself where the compositor does not.)
    const QSize frame = frameGeometry().size() - size();
    setFixedSize(wanted.boundedTo(room - frame));
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (event->spontaneous() || fitted)
        return;
    fitted = true;
    // Fitted again as the window is first drawn, when its frame is known,
    // and whenever it moves to another screen.
    windowHandle()->installEventFilter(this);
    connect(windowHandle(), &QWindow::screenChanged, this, [this] { fitToScreen(Fit::Moved); });
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    const bool unsaved = session->hasUnsavedEdits() && !fileName.isEmpty();
    if (closing || (!session->isBusy() && !unsaved)) {
        event->accept();
        return;
    }
    event->ignore();
    if (question)
        return; // asked already
    const QString name = QFileInfo(fileName).fileName();
    const QString path = QDir::toNativeSeparators(fileName);
    if (unsaved) {
        ask(tr("Your latest changes to %1 could not be saved. If you close now, they are lost.")
                .arg(name),
            path, false);
        return;
    }
    // Edits on their way: the window closes once they are there. A sync
    // cannot be called off; closed again, the window closes now and leaves
    // the system to finish writing, or gives up the edits that wait for
    // another program's lock.
    const bool syncing = session->isSyncing();
    if (!closeWhenSaved) {
        closeWhenSaved = true;
        const QString closesOnce = syncing
            ? tr("Saving %1 to the disk: this window closes once the changes are there")
            : tr("%1 is being saved by another program: this window closes once these changes "
                 "are saved");
        showStatus(closesOnce.arg(path));
        return;
    }
    const QString closedAgain = syncing
        ? tr("%1 is still being written to the disk. If you close now, the system finishes "
             "writing what it has; changes made since are lost.")
        : tr("Your latest changes to %1 are still waiting for another program to finish saving "
             "the file. If you close now, they are lost.");
    ask(closedAgain.arg(name), path, syncing);
}

// Asked without a nested event loop: the save may end while the question is
// open, and then the window closes as promised, the question with it.
void MainWindow::ask(const QString &text, const QString &detail, bool closeNow)
{
    question = new QMessageBox(
        QMessageBox::Warning, tr("Close without saving?"), text, QMessageBox::Cancel, this);
    QPushButton *close = question->addButton(QMessageBox::Discard);
    if (closeNow)
        close->setText(tr("Close Now"));
    question->setDefaultButton(QMessageBox::Cancel);
    question->setDetailedText(detail);
    question->setAttribute(Qt::WA_DeleteOnClose);
    QMessageBox *const box = question;
    connect(box, &QMessageBox::finished, this, [this, box, close] {
        if (box->clickedButton() != close)
            return;
        session->discard();
        closing = true;
        this->close();
    });
    question->open();
}

void MainWindow::commitData(QSessionManager &manager)
{
    const bool unsaved = session->hasUnsavedEdits() && !fileName.isEmpty();
    if (!session->isBusy() && !unsaved)
        return;
    if (!manager.allowsInteraction()) {
        endSession();
        return;
    }
    // The same question as a second close, answered before the logout goes
    // on; a save that lands meanwhile answers it. Cancelled, the logout
    // leaves the window as it was.
    const bool wasClosing = closeWhenSaved;
    closeWhenSaved = true;
    QCloseEvent close;
    closeEvent(&close);
    if (question)
        question->exec();
    if (!closing)
        closeWhenSaved = wasClosing && session->isBusy();
    if (session->isBusy() || (session->hasUnsavedEdits() && !closing))
        manager.cancel();
}

void MainWindow::endSession(int tryMs)
{
    if (session->hasUnsavedEdits())
        session->save();
    QElapsedTimer tried;
    tried.start();
    while (session->isBusy() && tried.elapsed() < tryMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (session->isWaiting() || session->hasUnsavedEdits())
        qWarning().noquote() << tr("blockedit: the latest changes to %1 were not saved")
                                    .arg(QDir::toNativeSeparators(fileName));
    if (session->isSyncing())
        qWarning().noquote() << tr("blockedit: %1 is still being written to the disk; the system "
                                   "finishes writing it")
                                    .arg(QDir::toNativeSeparators(fileName));
    session->discard();
    closing = true;
    if (question)
        question->close();
    close();
}

void MainWindow::cellChanged(int row, int col)
{
    qDebug() << Q_FUNC_INFO << row << col;
    if (row < 0 || row >= Blocks::blockCount)
        return;
    const int bit = BlockGrid::bitOfColumn(col);
    if (!Blocks::isDataBit(bit)) {
        // Hex and check-byte cells are editable text, but typed text is never
        // taken as data: put the byte back.
        restoreHexCell(row, col);
        return;
    }
    const QTableWidgetItem *item = table->item(row, col);
    const int state = item ? item->data(Qt::CheckStateRole).toInt() : Qt::Unchecked;
    setBlockBit(row, bit, state == Qt::Checked);
}

void MainWindow::setBlockBit(int row, int bit, bool value)
{
    // Every cell update below would report cellChanged again and start a
    // second edit inside this one; the slot stays detached until the edit is
    // on disk.
    disconnectGrid();
    qDebug() << Q_FUNC_INFO << row << bit << value;

    QByteArray block = completedBlock(row);
    const int byteIndex = Blocks::byteIndexOfBit(bit);
    const int bitPosition = Blocks::bitPositionOfBit(bit);
    const char oldByte = block.at(byteIndex);
    qDebug() << row << byteIndex << bitPosition << oldByte;

    // The trace shows the byte as bit arrays, entry n being bit n of the
    // byte, least significant first.
    const auto bitsOf = [](quint8 byte) {
        QBitArray bits(8);
        for (int n = 0; n < 8; ++n)
            bits.setBit(n, (byte >> n) & 1u);
        return bits;
    };
    qDebug() << bitsOf(quint8(oldByte));
    const quint8 newByte = Blocks::withBit(quint8(oldByte), bit, value);
    const QBitArray bits = bitsOf(newByte);
    qDebug() << bits << bits.isEmpty() << bits.isNull() << bits.count(true);
    qDebug() << "c01" << block.size() << byteIndex;

    block.replace(byteIndex, 1, QByteArray(1, char(newByte)));
    if (newByte != 0)
        qDebug() << QStringLiteral("%1").arg(QString::fromUtf8(QByteArray(1, char(newByte))));
    qDebug() << "c02" << block.size();

    // The session's image of the file takes the edit, check bytes and all.
    session->addEdit({ row, bit, value });
    table->item(row, byteIndex)->setText(BlockGrid::hexText(newByte));
    calcCRC(block, row);

    connectGrid();
}

void MainWindow::calcCRC(QByteArray block, int row)
{
    qDebug() << Q_FUNC_INFO << block.toHex() << row;
    Blocks::storeCheckBytes(block); // as the session's image has them
    for (int offset : { Blocks::xorByteOffset, Blocks::parityByteOffset })
        table->item(row, offset)->setText(BlockGrid::hexText(quint8(block.at(offset))));
    BlockGrid::markCheckBytes(table, row, block);
    showCellHint();
    saveBlocks();
}

void MainWindow::saveBlocks() { session->save(); }

// Every save says how it went: a message stays until a save succeeds.
void MainWindow::showSaved(const Blocks::BlockFile::Result &saved)
{
    using Status = Blocks::BlockFile::Status;
    // The grid shows the session's image of the file: after another
    // program's change, the file as it now is with this change saved on top
    // where it could be; after a failed save, the edits still not on disk.
    // (Otherwise it is what the grid shows already.)
    if (saved.theirs)
        showFile();
    QString message = describe(saved);
    if (saved.status == Status::Ok && toldWaiting == Waited::ForTheLock)
        message = tr("%1 is saved: the changes that waited for another program are on the disk")
                      .arg(QDir::toNativeSeparators(fileName));
    else if (saved.status == Status::Ok && toldWaiting == Waited::ForAnAnswer)
        message = tr("%1 is saved: the changes that waited for it to answer are on the disk")
                      .arg(QDir::toNativeSeparators(fileName));
    toldWaiting = Waited::No;
    if (closeWhenSaved && !session->isBusy()) {
        closeWhenSaved = false;
        if (!session->hasUnsavedEdits() && saved.status != Status::Changed) {
            // The question whether to wait is answered.
            if (question)
                question->close();
            // Once this save's signal has returned.
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        }
    }
    showStatus(message);
}

// Edits wait to be saved, for another program's lock or for the file to
// answer (a network file system whose server is gone or stopped): told once
// the wait has lasted, and told again once they are saved.
void MainWindow::showNotSavedYet(Waited why)
{
    toldWaiting = why;
    if (closeWhenSaved)
        return; // the status says the window closes once they are saved
    const QString forTheLock = tr("%1 is being saved by another program: these changes are not "
                                  "saved yet, and will be as soon as it is done");
    const QString forAnAnswer = tr("%1 cannot be reached now: these changes are not saved yet, and "
                                   "will be as soon as it answers");
    const QString waiting = why == Waited::ForTheLock ? forTheLock : forAnAnswer;
    showStatus(waiting.arg(QDir::toNativeSeparators(fileName)));
}

// The follower's looks at the file go unanswered, or are answered again.
// While edits wait, the status says so already, and what became of them.
void MainWindow::showReachable(bool reachable)
{
    const QString unreachable = tr("%1 cannot be reached now: showing what was last read")
                                    .arg(QDir::toNativeSeparators(fileName));
    if (!reachable && !session->isBusy())
        showStatus(unreachable);
    else if (reachable && statusBar()->toolTip() == unreachable)
        showStatus(QString());
}

// Another program changed the file. Told once for as long as it goes on
// writing, and again once the user has done something in between.
void MainWindow::showReloaded(const Blocks::BlockFile::Result &reloaded)
{
    showFile();
    using Status = Blocks::BlockFile::Status;
    const QString name = QDir::toNativeSeparators(fileName);
    if (reloaded.status == Status::Ok)
        showStatus(
            tr("%1 was changed by another program: reloaded").arg(name), Heard::OnceUntilChanged);
    else if (reloaded.status == Status::OpenFailed || reloaded.status == Status::ReadFailed)
        showStatus(
            tr("Could not reload %1: %2: showing what was last read").arg(name, reloaded.error));
    else
        showStatus(describe(reloaded));
}

// Shows the session's image of the file, with the load's trace lines: its
// length, then the forty blocks. Called inside an edit, or from the event
// loop: either way the refreshed cells must not report changes.
void MainWindow::showFile()
{
    const bool wasConnected = bool(gridConnection);
    disconnectGrid();
    qDebug() << session->file().length();
    QByteArray remaining = session->image();
    for (int row = 0; row < Blocks::blockCount; ++row) {
        const QByteArray block = Blocks::takeBlock(remaining);
        qDebug() << block.toHex();
        BlockGrid::showBlock(table, row, block);
    }
    showCellHint();
    if (wasConnected)
        connectGrid();
}

// When the keyboard's current cell is a wrong check byte, says what it
// should be, where a sighted keyboard user sees it.
void MainWindow::showCellHint()
{
    const int row = table->currentRow(), col = table->currentColumn();
    QString hint;
    if (row >= 0 && row < Blocks::blockCount
        && (col == Blocks::xorByteOffset || col == Blocks::parityByteOffset)) {
        const QByteArray block = session->block(row);
        quint8 expected = 0;
        if (Blocks::isWrongCheckByte(block, col, &expected)) {
            hint = tr("Block %1: check byte %2 is %3, expected %4")
                       .arg(row + 1)
                       .arg(table->horizontalHeaderItem(col)->text(),
                           BlockGrid::hexText(quint8(block.at(col))), BlockGrid::hexText(expected));
        }
    }
    cellHint->setText(hint);
    cellHint->setVisible(!hint.isEmpty());
}

void MainWindow::showStatus(const QString &message, Heard heard) { messages->show(message, heard); }

// Fitted again as the window is first drawn, when its frame is known.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose
        && windowHandle()->isExposed()) {
        windowHandle()->removeEventFilter(this);
        fitToScreen();
    }
    return QMainWindow::eventFilter(watched, event);
}

QString MainWindow::describe(const Blocks::BlockFile::Result &result) const
{
    using Status = Blocks::BlockFile::Status;
    const QString name = QDir::toNativeSeparators(fileName);
    switch (result.status) {
    case Status::Ok:
        break;
    case Status::NoFile:
        return tr("No file is open: changes are not saved");
    case Status::ReadOnly:
        return tr("%1 is read-only: changes will not be saved").arg(name);
    case Status::OpenFailed:
        return tr("Could not open %1: %2").arg(name, result.error);
    case Status::ReadFailed:
        return tr("Could not read %1: %2: changes will not be saved").arg(name, result.error);
    case Status::SaveFailed:
        return tr("Could not save %1: %2").arg(name, result.error);
    case Status::Changed:
        return tr("%1 was changed by another program: this change was not saved").arg(name);
    case Status::Rebased:
        return tr("%1 was changed by another program: reloaded, and this change saved on top of it")
            .arg(name);
    case Status::AlreadyThere:
        return tr("%1 was changed by another program, which made this change too: reloaded")
            .arg(name);
    case Status::Busy:
        return tr("%1 is being saved by another program: this change is not saved yet").arg(name);
    }
    return QString();
}

// Block row as an edit finds it. A file shorter than 400 bytes ends in a
// short block followed by empty ones: before an edit reaches such a block, it
// and every short block before it are completed (the session's image
// completes them the same way as it takes the edit), so the blocks written
// back keep their offsets in the file. Completion only adds zero data bytes,
// which the row already shows as cleared boxes; its hex cells need the new
// bytes. The boxes are left alone, since one of them holds the change being
// made.
QByteArray MainWindow::completedBlock(int row)
{
    const QByteArray image = session->image();
    if (image.size() >= (row + 1) * Blocks::blockSize)
        return image.mid(row * Blocks::blockSize, Blocks::blockSize);
    QList<QByteArray> blocks = Blocks::splitBlocks(image);
    for (int completed : Blocks::completeShortBlocks(blocks, row))
        BlockGrid::showBlockBytes(table, completed, blocks.at(completed));
    return blocks.at(row);
}

void MainWindow::restoreHexCell(int row, int col)
{
    QTableWidgetItem *item = table->item(row, col);
    const QString text = BlockGrid::hexTextAt(session->block(row), col);
    if (!item || item->text() == text)
        return;
    disconnectGrid();
    item->setText(text);
    connectGrid();
}

// Signatures written the way the meta-object stores them, so the string
// connection needs no normalising at run time. The connection is undone by
// its handle: a disconnect by signature would normalise both signatures on
// every edit.
// clang-format off
void MainWindow::connectGrid()
{
    gridConnection = connect(table, SIGNAL(cellChanged(int,int)), this, SLOT(cellChanged(int,int)));
}
// clang-format on

void MainWindow::disconnectGrid() { disconnect(gridConnection); }
