// The summary watch prints at its end: each status counted per station, and the longest gap
// between ok rows, from the start and up to the end included.
#include "watch_summary.h"

#include <QtTest>

using tvm::cli::WatchSummary;

namespace {

struct RowIn {
    int station;
    const char* status;
    std::int64_t atMs;
};

}  // namespace

Q_DECLARE_METATYPE(RowIn)

class TstWatchSummary : public QObject {
    Q_OBJECT
private slots:
    void lines_data() {
        QTest::addColumn<QList<RowIn>>("rows");
        QTest::addColumn<qint64>("endMs");
        QTest::addColumn<QStringList>("expected");  // the lines after the header
        // Columns: station rows ok sensor-error no-reply crc exception port-lost longest-gap.
        QTest::newRow("every 10 s, all ok")
            << QList<RowIn>{{1, "ok", 10}, {1, "ok", 10'010}, {1, "ok", 20'010}} << qint64{20'020}
            << QStringList{"      1     3     3             0         0     0          0          0       10.0 s"};
        QTest::newRow("one round missed")
            << QList<RowIn>{{1, "ok", 0}, {1, "no-reply", 10'000}, {1, "ok", 20'000},
                            {1, "ok", 30'000}}
            << qint64{30'000}
            << QStringList{"      1     4     3             0         1     0          0          0       20.0 s"};
        QTest::newRow("never answered: the whole watch")
            << QList<RowIn>{{9, "no-reply", 500}, {9, "crc", 1500}, {9, "exception 2", 2500},
                            {9, "port-lost", 3000}, {9, "sensor-error", 3500}}
            << qint64{4'000}
            << QStringList{"      9     5     0             1         1     1          1          1        4.0 s"};
        QTest::newRow("silent at the end")
            << QList<RowIn>{{2, "ok", 100}, {2, "no-reply", 1'100}, {2, "no-reply", 2'100}}
            << qint64{7'100}
            << QStringList{"      2     3     1             0         2     0          0          0        7.0 s"};
        QTest::newRow("stations in the order seen")
            << QList<RowIn>{{5, "ok", 0}, {1, "ok", 0}, {5, "ok", 1'000}, {1, "ok", 1'000}}
            << qint64{1'000}
            << QStringList{"      5     2     2             0         0     0          0          0        1.0 s",
                           "      1     2     2             0         0     0          0          0        1.0 s"};
    }
    void lines() {
        QFETCH(QList<RowIn>, rows);
        QFETCH(qint64, endMs);
        QFETCH(QStringList, expected);
        WatchSummary summary(0);
        for (const RowIn& r : rows) {
            summary.Add(r.station, r.status, r.atMs * 1000);
        }
        const std::vector<std::string> lines = summary.Lines(endMs * 1000);
        QCOMPARE(QString::fromStdString(lines.front()),
                 QStringLiteral("station  rows    ok  sensor-error  no-reply   crc  exception  "
                                "port-lost  longest-gap"));
        QStringList got;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            got << QString::fromStdString(lines[i]);
        }
        QCOMPARE(got, expected);
    }
};

QTEST_APPLESS_MAIN(TstWatchSummary)
#include "tst_watch_summary.moc"
