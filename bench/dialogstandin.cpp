// Preloaded into the editor and into the bare program when their instructions
// are counted, so that neither needs a switch of its own. It stands in for
// the "Open file" dialog, answering it with $BENCH_FILE, and marks where the
// phases of a run begin and end for callgrind:
//
//   start-up   process start to the dialog call
//   load       dialog answered to the first paint of the grid
//   edit       one box flipped (slot, trace, save) and the grid repainted
//   exit       the event loop left and the process gone
//
// Then it quits the event loop. Outside callgrind the marks cost nothing,
// and where valgrind's header is not installed (the suite only runs the
// stand-in, never callgrind) they are left out altogether.

#include <QApplication>
#include <QFileDialog>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#ifdef BLOCKEDIT_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(pos_str)
#endif

namespace {

class Driver : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || painted)
            return false;
        auto *grid = qobject_cast<QTableWidget *>(watched->parent());
        if (!grid || grid->viewport() != watched)
            return false;
        // The whole window is painted in one go; the zero timer runs after it.
        painted = true;
        QTimer::singleShot(0, this, [this, grid] { step(grid); });
        return false;
    }

private:
    void step(QTableWidget *grid)
    {
        painted = false;
        if (!edited) {
            CALLGRIND_DUMP_STATS_AT("load");
            edited = true;
            QTableWidgetItem *box = grid->item(7, 33);
            box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            return; // and wait for the repaint
        }
        CALLGRIND_DUMP_STATS_AT("edit");
        qApp->removeEventFilter(this);
        QCoreApplication::quit();
    }

    bool painted = false;
    bool edited = false;
};

} // namespace

QString QFileDialog::getOpenFileName(
    QWidget *, const QString &, const QString &, const QString &, QString *, QFileDialog::Options)
{
    CALLGRIND_DUMP_STATS_AT("start-up");
    static Driver driver;
    qApp->installEventFilter(&driver);
    const char *file = std::getenv("BENCH_FILE");
    if (!file) {
        std::fprintf(stderr, "dialogstandin: BENCH_FILE is not set\n");
        std::exit(2);
    }
    // Which windowing platform the program ended up on, for the start-up tests.
    std::fprintf(
        stderr, "dialogstandin: platform %s\n", qPrintable(QGuiApplication::platformName()));
    return QString::fromLocal8Bit(file);
}
