// The editor's one window: asks for a block file, shows it as a grid and
// writes every ticked or cleared box straight back into the file.
#pragma once

#include "blockfile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QTimer>

class Announcer;
class QTableWidget;

namespace Blocks {
class FileFollower;
}

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // How long a save waits for another window's lock before it says so:
    // that window's save lasts as long as its sync, which takes a few
    // hundred milliseconds on a USB stick, a hard disk or NFS, and seconds
    // when they are busy. The window stays live meanwhile.
    static constexpr int lockPatienceMs = 5000;
    static constexpr int lockRetryMs = 20;

public slots:
    void cellChanged(int row, int col);

private:
    void setBlockBit(int row, int bit, bool value);
    void calcCRC(QByteArray block, int row);
    void saveBlocks();
    void trySave();

    void followFile();
    Blocks::BlockFile::Result reloadFile();
    void showFile();
    void completeShortBlocks(int lastRow);
    void restoreHexCell(int row, int col);
    void connectGrid();
    void disconnectGrid();
    QString describe(const Blocks::BlockFile::Result &result) const;
    void showStatus(const QString &message);

    QString fileName;
    QList<QByteArray> blocks;
    Blocks::BlockFile blockFile; // what was last read or written, and whether a save may write
    QTableWidget *table = nullptr;
    QMetaObject::Connection gridConnection; // the grid's cellChanged to this slot
    Blocks::FileFollower *follower = nullptr; // while a file is open
    // The boxes changed since the last save that reached the disk: saved on
    // top of another program's change, if one comes between.
    QList<Blocks::BlockFile::BitEdit> unsavedEdits;
    Announcer *announcer = nullptr; // speaks every message to a screen reader
    QTimer lockRetry; // runs while a save waits for another window's lock
    QElapsedTimer lockWaited;
    Ui::MainWindow *ui;
};
