// Random edits against a small model of the block file: whatever the user
// does to the grid, the file on disk and the grid agree with the model after
// every step, bytes past the fortieth block never change and the file is
// never truncated.
//
// Reproducible: every run uses the same seeds unless BLOCKEDIT_SEED names
// another base seed; each row prints its seed and number of steps, and a
// failure names the seed, file and step to replay.

#include "mainwindow.h"
#include "testsupport.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

class TestEditModel : public QObject
{
    Q_OBJECT

private slots:
    void randomEdits_data();
    void randomEdits();
};

void TestEditModel::randomEdits_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("minSize");
    QTest::addColumn<int>("maxSize");

    bool ok = false;
    const quint32 base = qEnvironmentVariable("BLOCKEDIT_SEED").toUInt(&ok);
    const quint32 first = ok ? base : 20261215u;
    struct SizeRange
    {
        const char *name;
        int minSize, maxSize;
    };
    const SizeRange ranges[] = { { "empty", 0, 0 }, { "short", 1, 399 },
        { "exactly 400", 400, 400 }, { "with tail", 401, 1000 } };
    quint32 seed = first;
    for (const SizeRange &range : ranges) {
        for (int i = 0; i < 4; ++i, ++seed)
            QTest::addRow("%s, seed %u", range.name, seed)
                << seed << range.minSize << range.maxSize;
    }
}

void TestEditModel::randomEdits()
{
    QFETCH(quint32, seed);
    QFETCH(int, minSize);
    QFETCH(int, maxSize);
    QRandomGenerator random(seed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("random.bin");
    QByteArray model(int(random.bounded(minSize, maxSize + 1)), '\0');
    for (char &byte : model)
        byte = char(random.bounded(256)); // check bytes are as random as the rest: mostly wrong
    const QByteArray original = model;
    writeFile(file, model);

    TraceCapture trace; // thousands of trace lines: keep them out of the test log
    auto window = openWindow(file);
    QTableWidget *table = gridOf(window.get());
    QHash<QPair<int, int>, QString> bitTexts; // text typed into bit cells stays there

    // Under the sanitizers each step takes several times as long: fewer
    // steps there, from the same seeds.
    const int steps = TestSupport::underSanitizers ? 40 : 150;
    qInfo("seed %u, %d steps", seed, steps);
    for (int step = 0; step < steps; ++step) {
        const int row = int(random.bounded(40));
        const int kind = int(random.bounded(100));
        QString what;
        if (kind < 65) {
            // A box flipped through its check state, as the delegate does.
            const int col = 10 + int(random.bounded(64));
            QTableWidgetItem *item = table->item(row, col);
            const bool set = item->checkState() != Qt::Checked;
            what = QString("check state of (%1, %2) to %3").arg(row).arg(col).arg(set);
            item->setCheckState(set ? Qt::Checked : Qt::Unchecked);
            model = expectedAfterEdit(model, row, col - 10, set);
        } else if (kind < 80) {
            const int col = 10 + int(random.bounded(64));
            const bool set = table->item(row, col)->checkState() != Qt::Checked;
            what = QString("click on (%1, %2)").arg(row).arg(col);
            clickBox(table, row, col);
            model = expectedAfterEdit(model, row, col - 10, set);
        } else if (kind < 90) {
            // Typed text in a hex or check-byte cell: put back, nothing saved.
            const int col = int(random.bounded(10));
            const QString text = QString::number(random.bounded(0x1000), 16);
            what = QString("text '%1' into (%2, %3)")
                       .arg(text, QString::number(row), QString::number(col));
            table->item(row, col)->setText(text);
        } else {
            // Typed text in a bit cell: an edit that keeps the bit as it is.
            const int col = 10 + int(random.bounded(64));
            const QString text = QString::number(random.bounded(3));
            QTableWidgetItem *item = table->item(row, col);
            what = QString("text '%1' into (%2, %3)")
                       .arg(text, QString::number(row), QString::number(col));
            if (item->text() != text)
                model = expectedAfterEdit(model, row, col - 10, item->checkState() == Qt::Checked);
            item->setText(text);
            bitTexts[{ row, col }] = text;
        }

        // The save's sync runs on; the next edit comes after it, as on a
        // fast disk from a user.
        QVERIFY(waitForSync(window.get()));
        const QByteArray disk = readFile(file);
        const QByteArray context =
            QString("seed %1, step %2: %3").arg(seed).arg(step).arg(what).toUtf8();
        QVERIFY2(disk == model,
            (context + "\n  disk:  " + disk.toHex(' ') + "\n  model: " + model.toHex(' '))
                .constData());
        QVERIFY2(disk.size() >= original.size(), context.constData());
        QVERIFY2(disk.mid(400) == original.mid(400), context.constData());
        verifyGrid(table, model);
        trace.clear();
        if (QTest::currentTestFailed())
            QFAIL(context.constData());
        for (auto it = bitTexts.cbegin(); it != bitTexts.cend(); ++it)
            QVERIFY2(table->item(it.key().first, it.key().second)->text() == it.value(),
                context.constData());
    }
    // Blocks nobody edited are the file's own bytes (checked in the model
    // compare); and the model never drops bytes past 400.
    QCOMPARE(model.mid(400), original.mid(400));
}

QTEST_MAIN(TestEditModel)
#include "tst_editmodel.moc"
