// Register values as people read and type them, over the register table: the text each kind
// of register shows, what typed text becomes (rounding, ranges, choice names, refusals) and
// the range texts, and that every value a register takes reads back as itself.
#include "registers.h"
#include "values.h"

#include <QString>
#include <QTest>

#include <string>

namespace dev = tvm::device;

namespace {

const dev::RegisterSpec& Spec(const QString& name) {
    const dev::RegisterSpec* spec = dev::FindRegister(name.toStdString());
    if (spec == nullptr) {
        qFatal("no register named %s", qPrintable(name));
    }
    return *spec;
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

class TestValues : public QObject {
    Q_OBJECT

private slots:
    void formatValue_data() {
        QTest::addColumn<QString>("reg");
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("temperature 23.5") << "temperature" << 235 << "23.5";
        QTest::newRow("temperature whole") << "temperature" << 250 << "25";
        QTest::newRow("temperature -0.5") << "temperature" << 0xFFFB << "-0.5";
        QTest::newRow("temperature sensor error") << "temperature" << 0xF800 << "Err";
        QTest::newRow("temperature next to the error") << "temperature" << 0xF801 << "-204.7";
        QTest::newRow("humidity sensor error") << "humidity" << 0xF800 << "Err";
        QTest::newRow("humidity 100") << "humidity" << 1000 << "100";
        QTest::newRow("offset -12.8") << "temp-offset" << 0xFF80 << "-12.8";
        QTest::newRow("offset -2048 is a number") << "hum-offset" << 0xF800 << "-204.8";
        QTest::newRow("address") << "address" << 247 << "247";
        QTest::newRow("update time unsigned") << "update-time" << 0xFFFF << "65535";
        QTest::newRow("random id unsigned") << "random-id" << 0x8000 << "32768";
        QTest::newRow("baud 9600") << "baud" << 5 << "9600";
        QTest::newRow("baud 115200") << "baud" << 11 << "115200";
        QTest::newRow("baud code 8 (43000)") << "baud" << 8 << "code 8";
        QTest::newRow("baud code 0") << "baud" << 0 << "code 0";
        QTest::newRow("parity even") << "parity" << 2 << "even";
        QTest::newRow("parity code 3") << "parity" << 3 << "code 3";
        QTest::newRow("stop bits 2") << "stop-bits" << 1 << "2";
        QTest::newRow("led off") << "led" << 0 << "off";
        QTest::newRow("led mode 2") << "led-mode" << 2 << "mode2";
        QTest::newRow("protocol 2") << "auto-send-protocol" << 1 << "protocol2";
    }
    void formatValue() {
        QFETCH(QString, reg);
        QFETCH(int, raw);
        QFETCH(QString, text);
        QCOMPARE(Q(dev::FormatValue(Spec(reg), static_cast<std::uint16_t>(raw))), text);
    }

    // The kind decides the unit, the JSON type and the sensor-error status at every edge.
    void decodeKinds_data() {
        QTest::addColumn<QString>("reg");
        QTest::addColumn<int>("raw");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("withUnit");
        QTest::newRow("temperature")
            << "temperature" << 235 << int(dev::ValueKind::Number) << "23.5 degC";
        QTest::newRow("sensor error")
            << "temperature" << 0xF800 << int(dev::ValueKind::SensorError) << "Err";
        QTest::newRow("offset -204.8")
            << "temp-offset" << 0xF800 << int(dev::ValueKind::Number) << "-204.8 degC";
        QTest::newRow("choice") << "baud" << 5 << int(dev::ValueKind::Choice) << "9600";
        QTest::newRow("unlisted choice")
            << "parity" << 3 << int(dev::ValueKind::Choice) << "code 3";
    }
    void decodeKinds() {
        QFETCH(QString, reg);
        QFETCH(int, raw);
        QFETCH(int, kind);
        QFETCH(QString, withUnit);
        const dev::Value v = dev::Decode(Spec(reg), static_cast<std::uint16_t>(raw));
        QCOMPARE(int(v.kind), kind);
        QCOMPARE(int(v.raw), raw);
        QCOMPARE(Q(v.WithUnit()), withUnit);
    }

    void parseValue_data() {
        QTest::addColumn<QString>("reg");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("raw");        // -1: refused
        QTest::addColumn<QString>("error");  // a part of the refusal
        QTest::newRow("address 1") << "address"
                                   << "1" << 1 << "";
        QTest::newRow("address 247") << "address"
                                     << "247" << 247 << "";
        QTest::newRow("address blanks") << "address"
                                        << " 5 " << 5 << "";
        QTest::newRow("address 12.5 to even") << "address"
                                              << "12.5" << 12 << "";
        QTest::newRow("address 13.5 to even") << "address"
                                              << "13.5" << 14 << "";
        QTest::newRow("address 0") << "address"
                                   << "0" << -1 << "must be from 1 to 247";
        QTest::newRow("address 248") << "address"
                                     << "248" << -1 << "must be from 1 to 247";
        QTest::newRow("address 0.4 rounds to 0") << "address"
                                                 << "0.4" << -1 << "1 to 247";
        QTest::newRow("address hex") << "address"
                                     << "0x10" << -1 << "is not a number";
        QTest::newRow("address empty") << "address"
                                       << "" << -1 << "is not a number";
        QTest::newRow("offset -12.8") << "temp-offset"
                                      << "-12.8" << 0xFF80 << "";
        QTest::newRow("offset 12.7") << "temp-offset"
                                     << "12.7" << 127 << "";
        QTest::newRow("offset -0.5") << "hum-offset"
                                     << "-0.5" << 0xFFFB << "";
        QTest::newRow("offset 0.25 to even") << "temp-offset"
                                             << "0.25" << 2 << "";
        QTest::newRow("offset 0.35 to even") << "temp-offset"
                                             << "0.35" << 4 << "";
        QTest::newRow("offset 12.8") << "temp-offset"
                                     << "12.8" << -1 << "must be from -12.8 to 12.7";
        QTest::newRow("offset -12.9") << "hum-offset"
                                      << "-12.9" << -1 << "-12.8 to 12.7";
        QTest::newRow("update time 0") << "update-time"
                                       << "0" << -1 << "1 to 65535";
        QTest::newRow("update time 65535") << "update-time"
                                           << "65535" << 65535 << "";
        QTest::newRow("update time 65536") << "update-time"
                                           << "65536" << -1 << "1 to 65535";
        QTest::newRow("interval 0 (off)") << "auto-send-interval"
                                          << "0" << 0 << "";
        QTest::newRow("interval -1") << "auto-send-interval"
                                     << "-1" << -1 << "0 to 65535";
        QTest::newRow("baud 9600") << "baud"
                                   << "9600" << 5 << "";
        QTest::newRow("baud 43000")
            << "baud"
            << "43000" << -1
            << "must be one of: 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200";
        QTest::newRow("baud by code") << "baud"
                                      << "5" << -1 << "must be one of";
        QTest::newRow("parity any case") << "parity"
                                         << "EVEN" << 2 << "";
        QTest::newRow("parity blanks") << "parity"
                                       << " odd " << 1 << "";
        QTest::newRow("parity letter") << "parity"
                                       << "e" << -1 << "none, odd, even";
        QTest::newRow("stop bits 2") << "stop-bits"
                                     << "2" << 1 << "";
        QTest::newRow("stop bits 1.0") << "stop-bits"
                                       << "1.0" << -1 << "1, 2";
        QTest::newRow("led on") << "led"
                                << "On" << 1 << "";
        QTest::newRow("protocol 2") << "auto-send-protocol"
                                    << "protocol2" << 1 << "";
        QTest::newRow("temperature") << "temperature"
                                     << "23.5" << -1 << "cannot be written";
        QTest::newRow("random id") << "random-id"
                                   << "1" << -1 << "cannot be written";
        QTest::newRow("restart") << "restart"
                                 << "21930" << -1 << "cannot be written";
    }
    void parseValue() {
        QFETCH(QString, reg);
        QFETCH(QString, text);
        QFETCH(int, raw);
        QFETCH(QString, error);
        std::string why;
        const auto got = dev::ParseValue(Spec(reg), text.toStdString(), &why);
        QCOMPARE(got ? int{*got} : -1, raw);
        QVERIFY2(Q(why).contains(error), why.c_str());
        QCOMPARE(why.empty(), raw >= 0);
    }

    void describeRange_data() {
        QTest::addColumn<QString>("reg");
        QTest::addColumn<QString>("text");
        QTest::newRow("address") << "address"
                                 << "1 to 247";
        QTest::newRow("offset") << "temp-offset"
                                << "-12.8 to 12.7";
        QTest::newRow("update time") << "update-time"
                                     << "1 to 65535";
        QTest::newRow("interval") << "auto-send-interval"
                                  << "0 to 65535";
        QTest::newRow("baud") << "baud"
                              << "1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200";
        QTest::newRow("parity") << "parity"
                                << "none, odd, even";
        QTest::newRow("stop bits") << "stop-bits"
                                   << "1, 2";
        QTest::newRow("led mode") << "led-mode"
                                  << "off, mode1, mode2";
    }
    void describeRange() {
        QFETCH(QString, reg);
        QFETCH(QString, text);
        QCOMPARE(Q(dev::DescribeRange(Spec(reg))), text);
    }

    // Every writable register: the values at the ends of its range, and every choice, show
    // as text that types back to the same value.
    void everyWritableValueReadsBack() {
        int checked = 0;
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            if (spec.access != dev::Access::ReadWrite) {
                continue;
            }
            std::vector<std::int32_t> values{spec.min, spec.max};
            if (spec.scale == dev::Scale::Choice) {
                values.clear();
                for (const dev::Choice& choice : spec.choices) {
                    values.push_back(choice.code);
                }
            }
            for (const std::int32_t value : values) {
                const auto raw = static_cast<std::uint16_t>(value);
                const std::string shown = dev::FormatValue(spec, raw);
                std::string why;
                const auto back = dev::ParseValue(spec, shown, &why);
                QVERIFY2(back && *back == raw, qPrintable(QStringLiteral("%1 %2 shows \"%3\": %4")
                                                              .arg(Q(std::string(spec.name)))
                                                              .arg(value)
                                                              .arg(Q(shown), Q(why))));
                ++checked;
            }
        }
        QVERIFY(checked > 0);
    }
};

QTEST_APPLESS_MAIN(TestValues)
#include "tst_values.moc"
