// The editor's one window: asks for a block file, shows it as a grid and
// writes every ticked or cleared box straight back into the file.
#pragma once

#include "blockfile.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QString>

class QFileSystemWatcher;
class QTableWidget;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

public slots:
    void cellChanged(int row, int col);

private:
    void setBlockBit(int row, int bit, bool value);
    void calcCRC(QByteArray block, int row);
    void saveBlocks();

    void watchFile();
    void followFile();
    Blocks::BlockFile::Result reloadFile();
    void completeShortBlocks(int lastRow);
    void restoreHexCell(int row, int col);
    void connectGrid();
    void disconnectGrid();
    QString describe(const Blocks::BlockFile::Result &result) const;

    QString fileName;
    QList<QByteArray> blocks;
    Blocks::BlockFile blockFile; // what was last read or written, and whether a save may write
    QTableWidget *table = nullptr;
    QMetaObject::Connection gridConnection; // the grid's cellChanged to this slot
    QFileSystemWatcher *watcher = nullptr; // the file and its folder, while a file is open
    Ui::MainWindow *ui;
};
