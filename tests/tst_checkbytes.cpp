// The two check bytes of a block, from its eight data bytes.

#include "checkbytes.h"
#include "layout.h"

#include <QtTest>

using namespace Blocks;

// Checks the check-byte functions on fixed blocks and by flipping bits. Table rows with worked-out
// values pin down the computation, and a sweep over all 64 data bits then shows which check bits
// each one affects. The last test takes blocks with right, wrong or absent check bytes through
// detection first and storing second, since storing overwrites what detection looks at.
class TestCheckBytes : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its rows by the _data suffix, so the two names must change
    // together.
    void examples_data();
    void examples();
    void singleBitFlip();
    void storing_data();
    void storing();
};

void TestCheckBytes::examples_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("xorByte");
    QTest::addColumn<int>("parityByte");

    // The XOR byte starts from FF, so zero data gives FF and not 00.
    QTest::newRow("all zero") << QByteArray::fromHex("0000000000000000") << 0xFF << 0x00;
    QTest::newRow("d0 = 01") << QByteArray::fromHex("0100000000000000") << 0xFE << 0x02;
    QTest::newRow("d1 = 01") << QByteArray::fromHex("0001000000000000") << 0xFE << 0x01;
    QTest::newRow("d0 = 80") << QByteArray::fromHex("8000000000000000") << 0x7F << 0x02;
    QTest::newRow("d6 = 01") << QByteArray::fromHex("0000000000000100") << 0xFE << 0x80;
    QTest::newRow("d7 = 01") << QByteArray::fromHex("0000000000000001") << 0xFE << 0x40;
    // The data XORs to 08, and FF ^ 08 = F7. Bytes d0, d1, d3, d6 and d7 have an odd number of
    // ones and set parity bits 1, 0, 2, 7 and 6: C7.
    QTest::newRow("01 to 08") << QByteArray::fromHex("0102030405060708") << 0xF7 << 0xC7;
    QTest::newRow("all ones") << QByteArray::fromHex("ffffffffffffffff") << 0xFF << 0x00;
    // Old check bytes never enter the computation.
    QTest::newRow("stale check bytes ignored")
        << QByteArray::fromHex("0102030405060708abcd") << 0xF7 << 0xC7;
    QTest::newRow("missing data bytes count as 00") << QByteArray::fromHex("01") << 0xFE << 0x02;
}

void TestCheckBytes::examples()
{
    QFETCH(QByteArray, data);
    QFETCH(int, xorByte);
    QFETCH(int, parityByte);
    const CheckBytes check = computeCheckBytes(data);
    QCOMPARE(int(check.xorByte), xorByte);
    QCOMPARE(int(check.parityByte), parityByte);
}

void TestCheckBytes::singleBitFlip()
{
    // From a varied block, flipping any one data bit flips the same bit of
    // the XOR byte and exactly the parity bit its byte owns.
    const int parityPositions[8] = { 1, 0, 3, 2, 5, 4, 7, 6 };
    const QByteArray base = QByteArray::fromHex("3c00ff815a7e0142");
    const CheckBytes before = computeCheckBytes(base);
    for (int byte = 0; byte < 8; ++byte) {
        for (int position = 0; position < 8; ++position) {
            // A fresh copy each time, so that flips don't add up.
            QByteArray flipped = base;
            flipped[byte] = char(flipped.at(byte) ^ (1 << position));
            const CheckBytes after = computeCheckBytes(flipped);
            QCOMPARE(int(before.xorByte ^ after.xorByte), 1 << position);
            // Flipping a bit of d0, for example, must change the parity byte by 02 alone.
            QCOMPARE(int(before.parityByte ^ after.parityByte), 1 << parityPositions[byte]);
        }
    }
}

void TestCheckBytes::storing_data()
{
    // A block, and which of its check bytes are wrong (the grid marks them).
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("wrongC");
    QTest::addColumn<bool>("wrongC2");
    const QByteArray right = QByteArray::fromHex("0102030405060708f7c7");
    QTest::newRow("right already") << right << false << false;
    QTest::newRow("wrong C") << QByteArray::fromHex("0102030405060708f6c7") << true << false;
    QTest::newRow("wrong C2") << QByteArray::fromHex("0102030405060708f7c6") << false << true;
    QTest::newRow("both wrong") << QByteArray::fromHex("010203040506070800ff") << true << true;
    QTest::newRow("longer than a block") << right + "\x55" << false << false;
    // A file that ends after C: C2 is not there to be wrong.
    QTest::newRow("cut after a wrong C")
        << QByteArray::fromHex("010203040506070800") << true << false;
}

void TestCheckBytes::storing()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, wrongC);
    QFETCH(bool, wrongC2);
    // Zero differs from both expected values, so an output left unwritten fails below.
    quint8 expectedC = 0, expectedC2 = 0;
    QCOMPARE(isWrongCheckByte(block, xorByteOffset, &expectedC), wrongC);
    // The expected value is reported in every row, even where the byte is right or, in the cut
    // block, absent.
    QCOMPARE(isWrongCheckByte(block, parityByteOffset, &expectedC2), wrongC2);
    QCOMPARE(int(expectedC), 0xF7);
    QCOMPARE(int(expectedC2), 0xC7);
    // The cut block has only nine bytes and is tested for detection alone.
    if (block.size() < blockSize)
        return;
    // Bytes past the tenth must survive storing: the 55 in the longer row, nothing in the others.
    const QByteArray expected = QByteArray::fromHex("0102030405060708f7c7") + block.mid(10);
    storeCheckBytes(block);
    QCOMPARE(block.toHex(), expected.toHex());
}

QTEST_APPLESS_MAIN(TestCheckBytes)
#include "tst_checkbytes.moc"
