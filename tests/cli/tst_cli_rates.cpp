// The rates the tool sets on a port, on the fake serial library: a rate of the baud-code table
// by its code, any other in bit/s; what it refuses before the library is asked and what the
// device refuses; the rates it offers by name; the scan's default rates, and a scan that
// finds a module at a rate the table lacks.
#include "fake_pcomm.h"
#include "global.h"
#include "line.h"
#include "registers.h"
#include "scan.h"
#include "virtual_line.h"

#include <QTest>

#include <algorithm>
#include <vector>

using namespace tvm;
using namespace tvm::cli;
using test::Bytes;
using test::Chunks;

namespace {

constexpr int kPort = 5;

// A register reply from station with one value.
ByteBuffer Reply(std::uint8_t station, std::uint16_t value) {
    const QString hex =
        QString::asprintf("%02X 03 02 %02X %02X", station, value >> 8, value & 0xFF);
    return Bytes(hex.toStdString(), true);
}

}  // namespace

class TstCliRates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Global::InitTables(); }
    void applyLineSetsTheRate_data();
    void applyLineSetsTheRate();
    void rateOutsideTheRangeIsRefusedUnasked_data();
    void rateOutsideTheRangeIsRefusedUnasked();
    void rateTheDeviceRefuses();
    void listedRates();
    void defaultScanRates();
    void scanFindsAModuleAtARateOutsideTheTable();
};

void TstCliRates::applyLineSetsTheRate_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QString>("call");
    QTest::newRow("9600 by code") << 9600 << 1 << "sio_ioctl(5,12,3)";
    QTest::newRow("50 by code, the lowest") << 50 << 2 << "sio_ioctl(5,0,7)";
    QTest::newRow("921600 by code") << 921600 << 1 << "sio_ioctl(5,19,3)";
    QTest::newRow("56000 in bit/s") << 56000 << 1 << "sio_ioctl_bps(5,56000,3)";
    QTest::newRow("56000 in bit/s, 2 stop bits") << 56000 << 2 << "sio_ioctl_bps(5,56000,7)";
    QTest::newRow("43000 in bit/s (the PC side runs it)")
        << 43000 << 1 << "sio_ioctl_bps(5,43000,3)";
    QTest::newRow("250000 in bit/s") << 250000 << 1 << "sio_ioctl_bps(5,250000,3)";
    QTest::newRow("4000000 in bit/s, the highest") << 4000000 << 1 << "sio_ioctl_bps(5,4000000,3)";
}

void TstCliRates::applyLineSetsTheRate() {
    QFETCH(int, rate);
    QFETCH(int, stopBits);
    QFETCH(QString, call);
    QVERIFY(RateSupported(rate));
    test::FakePComm fake;
    fake.SetOpenable({kPort});
    QCOMPARE(OpenLine(fake, kPort, {rate, Parity::None, stopBits}), kSioOk);
    QCOMPARE(fake.CallsNamed("sio_ioctl"), QStringList{call});
    QCOMPARE(fake.RateOf(kPort), static_cast<long>(rate));
    // The rest of the line as at any rate.
    QCOMPARE(fake.port(kPort).flowMask, 0);
    QCOMPARE(fake.port(kPort).dtr, 1);
    QCOMPARE(fake.port(kPort).rts, 1);
    QVERIFY(fake.port(kPort).open);
}

void TstCliRates::rateOutsideTheRangeIsRefusedUnasked_data() {
    QTest::addColumn<int>("rate");
    QTest::newRow("0") << 0;
    QTest::newRow("negative") << -9600;
    QTest::newRow("49") << 49;
    QTest::newRow("4000001") << 4000001;
}

void TstCliRates::rateOutsideTheRangeIsRefusedUnasked() {
    QFETCH(int, rate);
    QVERIFY(!RateSupported(rate));
    test::FakePComm fake;
    fake.SetOpenable({kPort});
    QCOMPARE(OpenLine(fake, kPort, {rate, Parity::None, 1}), static_cast<int>(kSioBadParam));
    QCOMPARE(fake.CallsNamed("sio_ioctl"), QStringList{});
    QVERIFY(!fake.port(kPort).open);
}

void TstCliRates::rateTheDeviceRefuses() {
    test::FakePComm fake;
    fake.SetOpenable({kPort});
    fake.FailCall(QStringLiteral("sio_ioctl_bps"));
    QCOMPARE(OpenLine(fake, kPort, {56000, Parity::Even, 1}), static_cast<int>(kSioFailed));
    QVERIFY(!fake.port(kPort).open);
    const OpenFailureReason why = fake.LastOpenFailure(kPort);
    QCOMPARE(why.kind, OpenFailure::kRateRefused);
    QCOMPARE(why.rate, 56000);
    // A rate of the table goes by its code and is not affected.
    QCOMPARE(OpenLine(fake, kPort, {57600, Parity::Even, 1}), kSioOk);
    QCOMPARE(fake.RateOf(kPort), 57600L);
}

void TstCliRates::listedRates() {
    const std::vector<std::int32_t> rates = ListedRates();
    QVERIFY(std::is_sorted(rates.begin(), rates.end()));
    QVERIFY(std::adjacent_find(rates.begin(), rates.end()) == rates.end());
    const auto listed = [&](std::int32_t rate) {
        return std::find(rates.begin(), rates.end(), rate) != rates.end();
    };
    for (const Global::BaudCodeRow& row : Global::BaudCodeTable()) {
        QVERIFY2(listed(row.rate), qPrintable(QString::number(row.rate)));
    }
    for (const std::int32_t rate : {1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}) {
        QVERIFY2(listed(rate), qPrintable(QString::number(rate)));
    }
    QVERIFY(!listed(43000));  // the module does not run it
    // The table's rates and 56000.
    QCOMPARE(rates.size(), Global::BaudCodeTable().size() + 1);
    for (const std::int32_t rate : rates) {
        QVERIFY2(RateSupported(rate), qPrintable(QString::number(rate)));
    }
}

void TstCliRates::defaultScanRates() {
    QCOMPARE(Scan::DefaultRates(), (std::vector<std::int32_t>{9600, 115200, 57600, 56000, 38400,
                                                              19200, 4800, 2400, 1200}));
}

void TstCliRates::scanFindsAModuleAtARateOutsideTheTable() {
    test::FakePComm fake;
    fake.SetOpenable({1});
    test::VirtualLine line(fake, 1);
    // Station 17 at 56000 8N1: silent at any other setting.
    line.answer = [&fake](const device::Request& r) -> Chunks {
        if (fake.RateOf(1) != 56000 || fake.port(1).mode != sio::kBits8 || r.station != 17) {
            return {};
        }
        const std::uint16_t value = r.reg == device::kRegTemperature ? 235 : 0;
        return {{5000, Reply(17, value)}};
    };
    ScanPlan plan;
    plan.ports = {1};
    plan.lines = Scan::Lines(Scan::DefaultRates(), {Parity::None, Parity::Even}, {1});
    plan.stations = {17};
    Scan scan(fake, line, plan);
    std::vector<ScanHit> hits;
    scan.onHit = [&](const ScanHit& hit) { hits.push_back(hit); };
    QCOMPARE(scan.Run(), 1);
    QCOMPARE(hits.size(), std::size_t{1});
    QCOMPARE(hits[0].line, (LineSettings{56000, Parity::None, 1}));
    QCOMPARE(hits[0].station, std::uint8_t{17});
    QCOMPARE(hits[0].temperature, std::optional<std::uint16_t>(235));
    QCOMPARE(hits[0].moduleStopBits, std::optional<int>(1));
    QVERIFY(fake.CallsNamed("sio_ioctl_bps(1,56000,3)").size() == 1);
    QVERIFY(!fake.port(1).open);
}

QTEST_GUILESS_MAIN(TstCliRates)
#include "tst_cli_rates.moc"
