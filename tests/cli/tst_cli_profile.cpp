// Profiles: what a saved profile holds and in which order apply writes it, and that a bad
// profile is refused whole, naming the field and the reason. The offset a calibration
// against a reference writes.
#include "calibration.h"
#include "profile.h"
#include "registers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace tvm;
using namespace tvm::cli;

class TstCliProfile : public QObject {
    Q_OBJECT
private slots:
    void roundTripKeepsValuesAndApplyOrder();
    void refused_data();
    void refused();
    void acceptsNumbersAsText();
    void acceptsWhatReadPrints_data();
    void acceptsWhatReadPrints();
    void offsetForAReference_data();
    void offsetForAReference();
};

void TstCliProfile::roundTripKeepsValuesAndApplyOrder() {
    Profile saved;
    for (const device::RegisterSpec* spec : ProfileFields()) {
        std::uint16_t raw = 1;
        if (spec->address == device::kRegTempOffset) {
            raw = 0xFFFB;  // -0.5
        } else if (spec->address == device::kRegBaudCode) {
            raw = 6;  // 19200
        } else if (spec->address == device::kRegAddress) {
            raw = 17;
        }
        saved.push_back({spec, raw});
    }
    const QByteArray json = EncodeProfile(saved);
    const QJsonObject settings =
        QJsonDocument::fromJson(json).object().value("settings").toObject();
    QCOMPARE(settings.value("temp-offset").toDouble(), -0.5);
    QCOMPARE(settings.value("baud").toString(), QStringLiteral("19200"));
    QCOMPARE(settings.value("address").toInt(), 17);

    std::string error;
    const auto loaded = DecodeProfile(json, &error);
    QVERIFY2(loaded, error.c_str());
    QCOMPARE(loaded->size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        QCOMPARE(loaded->at(i).spec, saved[i].spec);
        QCOMPARE(loaded->at(i).raw, saved[i].raw);
    }
    // Settings that act at once, then the line settings, the address last.
    QCOMPARE(loaded->back().spec->address, std::uint16_t{device::kRegAddress});
    bool lineSeen = false;
    for (const ProfileSetting& s : *loaded) {
        QVERIFY2(!lineSeen || s.spec->afterRestart || s.spec->address == device::kRegAddress,
                 s.spec->name.data());
        lineSeen = lineSeen || s.spec->afterRestart;
    }
}

void TstCliProfile::refused_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("{\"settings\": ") << "not JSON";
    QTest::newRow("no settings") << QByteArray(R"({"device":"TVM84-H"})") << "no \"settings\"";
    QTest::newRow("empty") << QByteArray(R"({"settings":{}})") << "holds no settings";
    QTest::newRow("other device") << QByteArray(R"({"device":"X","settings":{"led":"on"}})")
                                  << "another device";
    QTest::newRow("unknown field") << QByteArray(R"({"settings":{"led":"on","colour":"red"}})")
                                   << "field \"colour\": no such setting";
    QTest::newRow("read-only field") << QByteArray(R"({"settings":{"temperature":20}})")
                                     << "field \"temperature\": cannot be written";
    QTest::newRow("offset out of range") << QByteArray(R"({"settings":{"temp-offset":20}})")
                                         << "field \"temp-offset\": must be from -12.8 to 12.7";
    QTest::newRow("unsupported rate")
        << QByteArray(R"({"settings":{"baud":"43000"}})") << "field \"baud\": must be one of: 1200";
    QTest::newRow("choice as number") << QByteArray(R"({"settings":{"parity":2}})")
                                      << "field \"parity\": must be one of: none, odd, even";
    QTest::newRow("rate as a number not offered")
        << QByteArray(R"({"settings":{"baud":43000}})") << "field \"baud\": must be one of: 1200";
    QTest::newRow("every bad field told")
        << QByteArray(R"({"settings":{"baud":43000,"led":"blue","update-time":"soon"}})")
        << "field \"baud\": must be one of: 1200, 2400, 4800, 9600, 19200, 38400, 56000, "
           "57600, 115200; field \"led\": must be one of: off, on; field \"update-time\": \"soon\" "
           "is not a number";
    QTest::newRow("read row with a bad field")
        << QByteArray(R"({"station":1,"temperature":23.5,"led":"blue","status":"ok"})")
        << "field \"led\": must be one of: off, on";
    QTest::newRow("read row of readings only")
        << QByteArray(R"({"station":1,"temperature":23.5,"status":"ok"})") << "holds no settings";
    QTest::newRow("address 0") << QByteArray(R"({"settings":{"address":0}})")
                               << "field \"address\": must be from 1 to 247";
    QTest::newRow("not a number") << QByteArray(R"({"settings":{"update-time":"soon"}})")
                                  << "field \"update-time\": \"soon\" is not a number";
}

void TstCliProfile::refused() {
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    std::string why;
    QVERIFY(!DecodeProfile(json, &why));
    QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
}

// Numbers and strings alike for every field the tool prints, as read -f json prints them.
void TstCliProfile::acceptsWhatReadPrints_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("raw");
    QTest::newRow("baud as a number") << QByteArray(R"({"settings":{"baud":9600}})")
                                      << int{device::kRegBaudCode} << 5;
    QTest::newRow("baud as text") << QByteArray(R"({"settings":{"baud":"9600"}})")
                                  << int{device::kRegBaudCode} << 5;
    QTest::newRow("stop bits as a number") << QByteArray(R"({"settings":{"stop-bits":2}})")
                                           << int{device::kRegStopBits} << 1;
    QTest::newRow("offset as a number") << QByteArray(R"({"settings":{"temp-offset":-0.5}})")
                                        << int{device::kRegTempOffset} << 0xFFFB;
    QTest::newRow("address as text") << QByteArray(R"({"settings":{"address":"17"}})")
                                     << int{device::kRegAddress} << 17;
    QTest::newRow("a read -f json row")
        << QByteArray(R"({"station":17,"temperature":23.5,"humidity":null,"random-id":14972,)"
                      R"("baud":19200,"status":"sensor-error"})")
        << int{device::kRegBaudCode} << 6;
}

void TstCliProfile::acceptsWhatReadPrints() {
    QFETCH(QByteArray, json);
    QFETCH(int, reg);
    QFETCH(int, raw);
    std::string error;
    const auto p = DecodeProfile(json, &error);
    QVERIFY2(p, error.c_str());
    QCOMPARE(p->size(), std::size_t{1});
    QCOMPARE(int{p->front().spec->address}, reg);
    QCOMPARE(int{p->front().raw}, raw);
}

void TstCliProfile::acceptsNumbersAsText() {
    std::string error;
    const auto p =
        DecodeProfile(R"({"settings":{"hum-offset":"-1.25","update-time":2.5}})", &error);
    QVERIFY2(p, error.c_str());
    QCOMPARE(p->size(), std::size_t{2});
    // The window's rounding: halves to the even neighbour (-12.5 tenths -> -12, 2.5 s -> 2).
    for (const ProfileSetting& s : *p) {
        if (s.spec->address == device::kRegHumOffset) {
            QCOMPARE(static_cast<std::int16_t>(s.raw), std::int16_t{-12});
        } else {
            QCOMPARE(s.raw, std::uint16_t{2});
        }
    }
}

QTEST_GUILESS_MAIN(TstCliProfile)
void TstCliProfile::offsetForAReference_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<QList<int>>("readings");
    QTest::addColumn<double>("reference");
    QTest::addColumn<int>("tenths");
    QTest::addColumn<bool>("rounded");
    QTest::addColumn<bool>("within");
    // The header's worked example: mean 243.33, -5 + (230 - 243.33) = -18.33.
    QTest::newRow("mean of three, rounded")
        << -5 << QList<int>{243, 243, 244} << 23.0 << -18 << true << true;
    QTest::newRow("exact") << 0 << QList<int>{235} << 23.0 << -5 << false << true;
    // A half goes to the even neighbour, as a typed value does: -61.5 -> -62, 8.5 -> 8.
    QTest::newRow("half to even, negative") << 0 << QList<int>{562} << 50.05 << -62 << true << true;
    QTest::newRow("half to even, positive")
        << 0 << QList<int>{230, 231} << 23.9 << 8 << true << true;
    // A two-decimal reference: 230.5 - 225 = 5.5 -> 6; 0.3 x 10 is not quite 3 in binary,
    // which does not count as rounding.
    QTest::newRow("23.05 x 10") << 0 << QList<int>{225} << 23.05 << 6 << true << true;
    QTest::newRow("0.3 x 10 is whole") << 0 << QList<int>{200} << 20.3 << 3 << false << true;
    QTest::newRow("at the top of the range")
        << 120 << QList<int>{200} << 20.7 << 127 << false << true;
    QTest::newRow("past the top") << 120 << QList<int>{200} << 20.8 << 128 << false << false;
    QTest::newRow("past the bottom") << -100 << QList<int>{300} << 27.1 << -129 << false << false;
}

void TstCliProfile::offsetForAReference() {
    QFETCH(int, current);
    QFETCH(QList<int>, readings);
    QFETCH(double, reference);
    const std::vector<std::int32_t> r(readings.begin(), readings.end());
    const OffsetPlan plan =
        PlanOffset(current, r, reference * 10.0, device::kMinOffset, device::kMaxOffset);
    QTEST(plan.tenths, "tenths");
    QTEST(plan.rounded, "rounded");
    QTEST(plan.within, "within");
}

#include "tst_cli_profile.moc"
