// The editor's one window: asks for a block file, shows it as a grid and
// writes every ticked or cleared box straight back into the file.
#pragma once

#include "blockfile.h"
#include "statusmessages.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstdint>

class QLabel;
class QMessageBox;
class QSessionManager;
class QTableWidget;

namespace Blocks {
class EditSession;
class FileFollower;
} // namespace Blocks

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The session ends without anyone to ask (a logout that allows no
    // questions, SIGTERM): edits still on their way get one last try of at
    // most tryMs, then the window closes. What could not be saved is said on
    // the error stream.
    void endSession(int tryMs = lastTryMs);
    static constexpr int lastTryMs = 3000;

public slots:
    void cellChanged(int row, int col);

protected:
    // Edits still on their way to the disk keep the window open until they
    // are there, unless the user closes it again and says to close now;
    // edits whose save failed are not closed away without a question.
    void closeEvent(QCloseEvent *event) override;
    // Fits the window to its screen once it is first drawn.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void setBlockBit(int row, int bit, bool value);
    void calcCRC(QByteArray block, int row);
    void saveBlocks();

    void commitData(QSessionManager &manager);
    void ask(const QString &text, const QString &detail, bool closeNow);
    void showSaved(const Blocks::BlockFile::Result &saved);
    void showReachable(bool reachable);
    void showReloaded(const Blocks::BlockFile::Result &reloaded);
    void showFile();
    void showCellHint();
    QByteArray completedBlock(int row);
    void restoreHexCell(int row, int col);
    void connectGrid();
    // Fits the window to its screen: as it is made and first drawn, or once
    // it was moved to another screen.
    enum class Fit : std::uint8_t { Shown, Moved };
    void fitToScreen(Fit fit = Fit::Shown);
    void disconnectGrid();
    QString describe(const Blocks::BlockFile::Result &result) const;
    using Heard = StatusMessages::Heard;
    void showStatus(const QString &message, Heard heard = Heard::Always);

    QString fileName;
    // The blocks: the file as last read or written, with the edits on their
    // way to the disk. The one copy of them; the grid shows it.
    Blocks::EditSession *session = nullptr;
    QTableWidget *table = nullptr;
    QMetaObject::Connection gridConnection; // the grid's cellChanged to this slot
    Blocks::FileFollower *follower = nullptr; // while a file is open
    StatusMessages *messages = nullptr; // in the status bar, and to a screen reader
    // At the status bar's end: what the keyboard's current cell hides
    // behind a tooltip, a wrong check byte's expected value.
    QLabel *cellHint = nullptr;
    // The status says edits are not saved yet, and why.
    enum class Waited : std::uint8_t { No, ForTheLock, ForAnAnswer };
    Waited toldWaiting = Waited::No;
    void showNotSavedYet(Waited why);
    bool closeWhenSaved = false; // closed while edits were on their way
    bool closing = false; // closes whatever the session holds
    QPointer<QMessageBox> question; // whether to close without the edits
    bool fitted = false; // to its screen as it is shown, frame and all
    Ui::MainWindow *ui;
};
