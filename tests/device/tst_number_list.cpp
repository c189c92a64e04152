// The one list grammar of stations, ports, rates and the simulator's modules.
#include "number_list.h"

#include <QTest>

#include <optional>

using tvm::device::ParseNumberList;

class TestNumberList : public QObject {
    Q_OBJECT
private slots:
    void lists_data();
    void lists();
};

// Columns: the text; the bounds; the prefix; the numbers (empty: refused); the first repeat
// (-1: none).
void TestNumberList::lists_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("lo");
    QTest::addColumn<qint64>("hi");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QList<qint64>>("values");
    QTest::addColumn<qint64>("repeated");
    const QList<qint64> refused;
    QTest::newRow("one") << "5" << 0LL << 247LL << "" << QList<qint64>{5} << -1LL;
    QTest::newRow("list and range") << "1,2,5-9" << 0LL << 247LL << ""
                                    << QList<qint64>{1, 2, 5, 6, 7, 8, 9} << -1LL;
    QTest::newRow("the order given") << "9,1,5-6" << 0LL << 247LL << ""
                                     << QList<qint64>{9, 1, 5, 6} << -1LL;
    QTest::newRow("a repeat kept once") << "1,1,2" << 0LL << 247LL << ""
                                        << QList<qint64>{1, 2} << 1LL;
    QTest::newRow("a range over a number") << "3,1-4" << 0LL << 247LL << ""
                                           << QList<qint64>{3, 1, 2, 4} << 3LL;
    QTest::newRow("a one-number range") << "7-7" << 0LL << 247LL << "" << QList<qint64>{7}
                                        << -1LL;
    QTest::newRow("the device's grammar: leading zeros, +, .0")
        << "010,+3,4.0" << 0LL << 247LL << "" << QList<qint64>{10, 3, 4} << -1LL;
    QTest::newRow("ports with COM") << "COM3-com5,COM1" << 1LL << 9999LL << "COM"
                                    << QList<qint64>{3, 4, 5, 1} << -1LL;
    QTest::newRow("ports without COM") << "1-2" << 1LL << 9999LL << "COM"
                                       << QList<qint64>{1, 2} << -1LL;
    QTest::newRow("bounds") << "0,247" << 0LL << 247LL << "" << QList<qint64>{0, 247} << -1LL;
    QTest::newRow("empty") << "" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("trailing comma") << "1," << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("empty item") << "1,,2" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("falling range") << "3-1" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("two dashes") << "1-2-3" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("open range") << "5-" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("a word") << "x" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("a fraction") << "1.5" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("hexadecimal") << "0x10" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("above the bound") << "248" << 0LL << 247LL << "" << refused << -1LL;
    QTest::newRow("below the bound") << "0" << 1LL << 247LL << "" << refused << -1LL;
    QTest::newRow("a prefix not asked for") << "COM3" << 1LL << 9999LL << "" << refused << -1LL;
    // A range too long to expand is refused before it is expanded: no time, no memory.
    QTest::newRow("a range of two billion") << "1-2000000000" << 1LL << 2147483647LL << ""
                                            << refused << -1LL;
    QTest::newRow("many ranges adding up") << "1-4000,1-4000" << 1LL << 9999LL << "" << refused
                                           << -1LL;
}

void TestNumberList::lists() {
    QFETCH(QString, text);
    QFETCH(qint64, lo);
    QFETCH(qint64, hi);
    QFETCH(QString, prefix);
    QFETCH(QList<qint64>, values);
    QFETCH(qint64, repeated);
    const std::string t = text.toStdString();
    const std::string p = prefix.toStdString();
    const auto list = ParseNumberList(t, lo, hi, p);
    if (values.isEmpty()) {
        QVERIFY(!list);
        return;
    }
    QVERIFY(list);
    QCOMPARE(QList<qint64>(list->values.begin(), list->values.end()), values);
    QCOMPARE(list->repeated.value_or(-1), repeated);
}

QTEST_APPLESS_MAIN(TestNumberList)
#include "tst_number_list.moc"
