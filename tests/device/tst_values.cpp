// Register values as people read and type them, over the register table: the text each kind
// of register shows, what typed text becomes (rounding, ranges, choice names, refusals) and
// the range texts, and that every value a register takes reads back as itself.
#include "registers.h"
#include "values.h"

#include <QString>
#include <QTest>

#include <limits>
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
        QTest::addColumn<QString>("json");
        const int number = int(dev::ValueKind::Number);
        const int choice = int(dev::ValueKind::Choice);
        QTest::newRow("temperature") << "temperature" << 235 << number << "23.5 degC"
                                     << "23.5";
        QTest::newRow("whole degrees") << "temperature" << 240 << number << "24 degC"
                                       << "24.0";
        QTest::newRow("-0.5") << "temp-offset" << 0xFFFB << number << "-0.5 degC"
                              << "-0.5";
        QTest::newRow("sensor error")
            << "temperature" << 0xF800 << int(dev::ValueKind::SensorError) << "Err"
            << "null";
        QTest::newRow("offset -204.8, out of range")
            << "temp-offset" << 0xF800 << number << "-204.8 degC"
            << "-204.8";
        QTest::newRow("address") << "address" << 42 << number << "42"
                                 << "42";
        QTest::newRow("choice") << "baud" << 5 << choice << "9600"
                                << "9600";
        QTest::newRow("named choice") << "parity" << 2 << choice << "even"
                                      << "\"even\"";
        QTest::newRow("unlisted choice") << "parity" << 3 << choice << "code 3"
                                         << "\"code 3\"";
        QTest::newRow("offset out of range") << "temp-offset" << 0x7FFF << number << "3276.7 degC"
                                             << "3276.7";
        QTest::newRow("address out of range") << "address" << 0x7FFF << number << "32767"
                                              << "32767";
    }
    void decodeKinds() {
        QFETCH(QString, reg);
        QFETCH(int, raw);
        QFETCH(int, kind);
        QFETCH(QString, withUnit);
        QFETCH(QString, json);
        const dev::Value v = dev::Decode(Spec(reg), static_cast<std::uint16_t>(raw));
        QCOMPARE(int(v.kind), kind);
        QCOMPARE(int(v.raw), raw);
        QCOMPARE(Q(v.WithUnit()), withUnit);
        QCOMPARE(Q(v.json), json);
        QCOMPARE(v.outOfRange, QByteArray(QTest::currentDataTag()).endsWith("out of range"));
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

    // Whole numbers for options: the grammar, read exactly, with no fraction and no rounding.
    void readWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("lo");
        QTest::addColumn<qint64>("hi");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("value");
        const qint64 min = std::numeric_limits<qint64>::min();
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("leading zero is decimal") << "010" << 0LL << 247LL << true << 10LL;
        QTest::newRow("many leading zeros")
            << "0000000000000000000000017" << 0LL << 247LL << true << 17LL;
        QTest::newRow("zero fraction") << "17.000" << 0LL << 247LL << true << 17LL;
        QTest::newRow("point last") << "17." << 0LL << 247LL << true << 17LL;
        QTest::newRow("signs and blanks") << " +5\t" << 0LL << 247LL << true << 5LL;
        QTest::newRow("minus zero") << "-0" << 0LL << 247LL << true << 0LL;
        QTest::newRow("point zero") << ".0" << 0LL << 247LL << true << 0LL;
        QTest::newRow("negative") << "-12" << -20LL << 0LL << true << -12LL;
        QTest::newRow("ends of the range") << "247" << 0LL << 247LL << true << 247LL;
        QTest::newRow("int64 max") << "9223372036854775807" << 0LL << max << true << max;
        QTest::newRow("int64 min") << "-9223372036854775808" << min << 0LL << true << min;
        QTest::newRow("past int64") << "9223372036854775808" << 0LL << max << false << 0LL;
        QTest::newRow("beyond a double's whole numbers")
            << "9007199254740993" << 0LL << max << true << 9007199254740993LL;
        QTest::newRow("fraction refused") << "2.5" << 0LL << 247LL << false << 0LL;
        QTest::newRow("tiny fraction refused")
            << "1.00000000000000000001" << 0LL << 247LL << false << 0LL;
        QTest::newRow("above the range") << "248" << 0LL << 247LL << false << 0LL;
        QTest::newRow("below the range") << "-1" << 0LL << 247LL << false << 0LL;
        QTest::newRow("hex") << "0x10" << 0LL << 247LL << false << 0LL;
        QTest::newRow("exponent") << "1e1" << 0LL << 247LL << false << 0LL;
        QTest::newRow("nan") << "NaN" << 0LL << 247LL << false << 0LL;
        QTest::newRow("inf") << "inf" << 0LL << max << false << 0LL;
        QTest::newRow("empty") << "" << 0LL << 247LL << false << 0LL;
        QTest::newRow("blank") << " " << 0LL << 247LL << false << 0LL;
        QTest::newRow("two signs") << "--1" << -5LL << 5LL << false << 0LL;
    }
    void readWhole() {
        QFETCH(QString, text);
        QFETCH(qint64, lo);
        QFETCH(qint64, hi);
        QFETCH(bool, accepted);
        QFETCH(qint64, value);
        const auto got = dev::ReadWhole(text.toStdString(), lo, hi);
        QCOMPARE(got.has_value(), accepted);
        if (accepted) {
            QCOMPARE(qint64{*got}, value);
        }
    }

    // Numbers with fractions for options: the grammar within a range, never NaN or infinite.
    void readNumberWithin_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("value");
        QTest::newRow("fraction") << "0.25" << true << 0.25;
        QTest::newRow("leading zero") << "010.5" << true << 10.5;
        QTest::newRow("low end") << "0" << true << 0.0;
        QTest::newRow("high end") << "1000" << true << 1000.0;
        QTest::newRow("above") << "1000.001" << false << 0.0;
        QTest::newRow("below") << "-0.5" << false << 0.0;
        QTest::newRow("nan") << "nan" << false << 0.0;
        QTest::newRow("inf") << "inf" << false << 0.0;
        QTest::newRow("overflow reads as infinity")
            << "1" + QString(400, QLatin1Char('0')) << false << 0.0;
        QTest::newRow("exponent") << "1e2" << false << 0.0;
        QTest::newRow("empty") << "" << false << 0.0;
    }
    void readNumberWithin() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(double, value);
        const auto got = dev::ReadNumberWithin(text.toStdString(), 0, 1000);
        QCOMPARE(got.has_value(), accepted);
        if (accepted) {
            QCOMPARE(*got, value);
        }
    }

    // A raw register value: decimal as the grammar reads it, or 0x with up to four hex digits.
    void readRawValue_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("raw");  // -1: refused
        QTest::newRow("decimal") << "4660" << 4660;
        QTest::newRow("leading zero is decimal") << "010" << 10;
        QTest::newRow("hex") << "0x1234" << 0x1234;
        QTest::newRow("hex any case") << "0XaBcD" << 0xABCD;
        QTest::newRow("hex one digit") << "0xF" << 15;
        QTest::newRow("hex with blanks") << " 0xFF " << 255;
        QTest::newRow("hex leading zeros") << "0x0010" << 16;
        QTest::newRow("highest") << "65535" << 65535;
        QTest::newRow("above") << "65536" << -1;
        QTest::newRow("five hex digits") << "0x10000" << -1;
        QTest::newRow("0x alone") << "0x" << -1;
        QTest::newRow("signed hex") << "-0x1" << -1;
        QTest::newRow("plus hex") << "+0x1" << -1;
        QTest::newRow("hex then junk") << "0x12g" << -1;
        QTest::newRow("blank inside hex") << "0x 12" << -1;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("fraction") << "1.5" << -1;
        QTest::newRow("nan") << "nan" << -1;
    }
    void readRawValue() {
        QFETCH(QString, text);
        QFETCH(int, raw);
        const auto got = dev::ReadRawValue(text.toStdString());
        QCOMPARE(got ? int{*got} : -1, raw);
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
