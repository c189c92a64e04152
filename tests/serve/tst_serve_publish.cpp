// What the MQTT publisher writes without a broker: the time of a state message, against Qt's
// own calendar (QDateTime, UTC) as the reference, across leap days, century years that are and
// are not leap years, the last millisecond before the epoch and the ends of the format's range.
#include "mqtt.h"

#include <QDateTime>
#include <QtTest>

#include <string>

class TestServePublish : public QObject {
    Q_OBJECT

private slots:
    void utcTime_data();
    void utcTime();
};

void TestServePublish::utcTime_data() {
    QTest::addColumn<qint64>("unixMs");
    const auto row = [](const char* name, int y, int mo, int d, int h, int mi, int s, int ms) {
        const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
        QTest::newRow(name) << t.toMSecsSinceEpoch();
    };
    row("epoch", 1970, 1, 1, 0, 0, 0, 0);
    row("the header's example", 2026, 5, 1, 19, 14, 3, 250);
    row("a leap day", 2024, 2, 29, 12, 0, 0, 1);
    row("the 366th day", 2024, 12, 31, 23, 59, 59, 999);
    row("2000 is a leap year", 2000, 2, 29, 6, 7, 8, 9);
    row("2100 is not", 2100, 3, 1, 0, 0, 0, 0);
    row("before the epoch", 1969, 12, 31, 23, 59, 59, 999);
    row("1900 is not", 1900, 3, 1, 1, 2, 3, 4);
    row("the last of the format", 9999, 12, 31, 23, 59, 59, 999);
    row("the first of the format", 1, 1, 1, 0, 0, 0, 0);
}

void TestServePublish::utcTime() {
    QFETCH(qint64, unixMs);
    std::string text = "before:";
    tvm::serve::AppendUtcTime(unixMs, text);
    const QString expected = QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC)
                                 .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    QCOMPARE(QString::fromStdString(text), QStringLiteral("before:") + expected);
}

QTEST_GUILESS_MAIN(TestServePublish)
#include "tst_serve_publish.moc"
