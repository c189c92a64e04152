// The command side as data and plain conversions: the typed-number reader, the value
// encodings, the decimal format, the fill colour, and the shape of the two tables (each
// button's own row is checked where the button is pressed, tst_command_buttons.cpp).
#include "commands.h"
#include "frame_codec.h"
#include "modbus.h"

#include <QColor>
#include <QSet>
#include <QString>
#include <QtTest>

#include <cmath>
#include <limits>

using tvm::CommandSpec;
using tvm::DecodeKind;
using tvm::DecodeSpec;
using tvm::Prepare;
using tvm::ValueEncoding;
namespace commands = tvm::commands;

namespace {

// Texts no encoding accepts, whatever its range.
void AddNonNumbers() {
    // Rows are added to whichever _data function calls this. That function must have two QString
    // columns, text and bytes, and an empty bytes value means refused. The digit-run rows do parse
    // as numbers (readNumber accepts 40 nines); they are refused only because they lie above the
    // upper end of every encoding's range.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blank") << QStringLiteral(" ") << QString();
    QTest::newRow("minus") << QStringLiteral("-") << QString();
    QTest::newRow("plus") << QStringLiteral("+") << QString();
    QTest::newRow("point") << QStringLiteral(".") << QString();
    QTest::newRow("exponent") << QStringLiteral("1e999") << QString();
    // Even a small exponent is refused, so "1E2" does not pass as 100.
    QTest::newRow("small exponent") << QStringLiteral("1E2") << QString();
    QTest::newRow("NaN") << QStringLiteral("NaN") << QString();
    QTest::newRow("inf") << QStringLiteral("inf") << QString();
    QTest::newRow("hex prefix") << QStringLiteral("0x10") << QString();
    QTest::newRow("basic hex prefix") << QStringLiteral("&H10") << QString();
    QTest::newRow("comma") << QStringLiteral("1,5") << QString();
    QTest::newRow("inner blank") << QStringLiteral("1 2") << QString();
    QTest::newRow("two signs") << QStringLiteral("+-1") << QString();
    QTest::newRow("two points") << QStringLiteral("1.2.3") << QString();
    QTest::newRow("trailing letters") << QStringLiteral("12abc") << QString();
    QTest::newRow("full-width") << QStringLiteral("\uFF11\uFF12") << QString();
    QTest::newRow("arabic-indic") << QStringLiteral("\u0661\u0662") << QString();
    QTest::newRow("40 digits") << QString(40, u'9') << QString();
    QTest::newRow("10000 digits") << QString(10000, u'7') << QString();
    QTest::newRow("10000 letters") << QString(10000, u'x') << QString();
}

}  // namespace

// These tests call plain functions and read the two tables; none of them needs the window.
class TestCommandEncodings : public QObject {
    Q_OBJECT

private slots:
    void readNumber_data();
    void readNumber();
    void readNumberExtremes();
    void roundHalfEven_data();
    void roundHalfEven();
    void station_data();
    void station();
    void whole16_data();
    void whole16();
    void tenths16_data();
    void tenths16();
    void deviceAddress_data();
    void deviceAddress();
    void formatTenths_data();
    void formatTenths();
    void fillColour_data();
    void fillColour();
    void commandTableRequests();
    void guardValues();
};

void TestCommandEncodings::readNumber_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("value");
    // Surrounding blanks and tabs, a sign, and a missing whole part or fraction are accepted.
    // Exponents, NaN, inf, hex, a comma, inner blanks and non-ASCII digits are refused.
    QTest::newRow("plain") << QStringLiteral("12") << true << 12.0;
    QTest::newRow("blanks") << QStringLiteral("  12 ") << true << 12.0;
    QTest::newRow("tabs") << QStringLiteral("\t-3\t") << true << -3.0;
    QTest::newRow("plus") << QStringLiteral("+7") << true << 7.0;
    QTest::newRow("decimal") << QStringLiteral("2.5") << true << 2.5;
    QTest::newRow("no whole part") << QStringLiteral(".5") << true << 0.5;
    QTest::newRow("no fraction") << QStringLiteral("5.") << true << 5.0;
    QTest::newRow("negative no whole part") << QStringLiteral("-.5") << true << -0.5;
    QTest::newRow("leading zeros") << QStringLiteral("007") << true << 7.0;
    // Forty nines is 1e40 minus one, which a double cannot hold apart from 1e40.
    QTest::newRow("40 digits") << QString(40, u'9') << true << 1e40;
    // In refused rows the value column is never compared.
    QTest::newRow("empty") << QString() << false << 0.0;
    QTest::newRow("blank") << QStringLiteral(" ") << false << 0.0;
    QTest::newRow("minus") << QStringLiteral("-") << false << 0.0;
    QTest::newRow("plus only") << QStringLiteral("+") << false << 0.0;
    QTest::newRow("point only") << QStringLiteral(".") << false << 0.0;
    QTest::newRow("exponent") << QStringLiteral("1e999") << false << 0.0;
    QTest::newRow("NaN") << QStringLiteral("NaN") << false << 0.0;
    QTest::newRow("inf") << QStringLiteral("inf") << false << 0.0;
    QTest::newRow("hex prefix") << QStringLiteral("0x1A") << false << 0.0;
    QTest::newRow("locale comma") << QStringLiteral("2,5") << false << 0.0;
    QTest::newRow("inner blank") << QStringLiteral("1 2") << false << 0.0;
    QTest::newRow("sign after blank") << QStringLiteral("- 1") << false << 0.0;
    QTest::newRow("full-width") << QStringLiteral("\uFF11") << false << 0.0;
    QTest::newRow("arabic-indic") << QStringLiteral("\u0661") << false << 0.0;
    // A no-break space is not trimmed the way a space or a tab is.
    QTest::newRow("no-break space") << QStringLiteral("\u00A01") << false << 0.0;
}

void TestCommandEncodings::readNumber() {
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(double, value);
    const auto got = commands::ReadNumber(text);
    QCOMPARE(got.has_value(), accepted);
    if (accepted) {
        QCOMPARE(*got, value);
    }
}

void TestCommandEncodings::readNumberExtremes() {
    // Beyond the double range: infinite, with its sign, never a wrapped or garbage value.
    const auto huge = commands::ReadNumber(QString(10000, u'7'));
    QVERIFY(huge && std::isinf(*huge) && *huge > 0);
    const auto negative = commands::ReadNumber(QLatin1Char('-') + QString(400, u'1'));
    QVERIFY(negative && std::isinf(*negative) && *negative < 0);
    // Below the smallest double: zero.
    const auto tiny =
        commands::ReadNumber(QStringLiteral("0.") + QString(400, u'0') + QLatin1Char('1'));
    QVERIFY(tiny);
    QCOMPARE(*tiny, 0.0);
    // Long runs of leading zeros still read exactly.
    const auto padded = commands::ReadNumber(QString(10000, u'0') + QStringLiteral("25"));
    QVERIFY(padded);
    QCOMPARE(*padded, 25.0);
    // A text made only of blanks is refused, however long it is.
    QVERIFY(!commands::ReadNumber(QString(10000, u' ')));
}

void TestCommandEncodings::roundHalfEven_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("rounded");
    // An exact half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Any
    // other value goes to the nearest whole number, so 2.5001 gives 3.
    QTest::newRow("1.5") << 1.5 << 2.0;
    QTest::newRow("2.5") << 2.5 << 2.0;
    QTest::newRow("3.5") << 3.5 << 4.0;
    QTest::newRow("-2.5") << -2.5 << -2.0;
    QTest::newRow("-3.5") << -3.5 << -4.0;
    QTest::newRow("2.4999") << 2.4999 << 2.0;
    QTest::newRow("2.5001") << 2.5001 << 3.0;
    QTest::newRow("-0.4") << -0.4 << 0.0;
    QTest::newRow("0") << 0.0 << 0.0;
}

void TestCommandEncodings::roundHalfEven() {
    QFETCH(double, x);
    QFETCH(double, rounded);
    QCOMPARE(commands::RoundHalfEven(x), rounded);
}

// Columns: typed text; the value bytes, or empty when the text is refused.
void TestCommandEncodings::station_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bytes");
    // The module's protocol documentation's examples.
    QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("00");
    QTest::newRow("10") << QStringLiteral("10") << QStringLiteral("0A");
    QTest::newRow("247") << QStringLiteral("247") << QStringLiteral("F7");
    // Rounding is half-even before the range check: 1.5 and 2.5 both give 2, and 3.5 gives 4. The
    // result is one byte in two uppercase hex digits, so 10 gives "0A" and 247 gives "F7".
    QTest::newRow("1.5") << QStringLiteral("1.5") << QStringLiteral("02");
    QTest::newRow("2.5") << QStringLiteral("2.5") << QStringLiteral("02");
    QTest::newRow("3.5") << QStringLiteral("3.5") << QStringLiteral("04");
    QTest::newRow("blanks and plus") << QStringLiteral(" +17 ") << QStringLiteral("11");
    // The ends of the accepted range, 0 to 255: a number outside it would wrap onto another
    // station or onto the broadcast 00 that every module obeys, so it is refused.
    QTest::newRow("255") << QStringLiteral("255") << QStringLiteral("FF");
    QTest::newRow("0.0") << QStringLiteral("0.0") << QStringLiteral("00");
    // The broadcast only when typed as zero: a fraction that rounds to it is a typo.
    QTest::newRow(".5 rounds to 0") << QStringLiteral(".5") << QString();
    QTest::newRow("-0.4 rounds to 0") << QStringLiteral("-0.4") << QString();
    QTest::newRow("255.5 rounds out") << QStringLiteral("255.5") << QString();
    QTest::newRow("256") << QStringLiteral("256") << QString();
    QTest::newRow("32768") << QStringLiteral("32768") << QString();
    QTest::newRow("65536") << QStringLiteral("65536") << QString();
    QTest::newRow("-1") << QStringLiteral("-1") << QString();
    // Values far above the range are refused too, never truncated onto a smaller number.
    QTest::newRow("int32 max") << QStringLiteral("2147483647") << QString();
    AddNonNumbers();
}

void TestCommandEncodings::station() {
    QFETCH(QString, text);
    QFETCH(QString, bytes);
    QCOMPARE(commands::EncodeStation(text).value_or(QString()), bytes);
}

void TestCommandEncodings::whole16_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bytes");
    QTest::newRow("300") << QStringLiteral("300") << QStringLiteral("01 2C");
    QTest::newRow("5") << QStringLiteral("5") << QStringLiteral("00 05");
    // Negative values are written as 16-bit two's complement: -1 gives FF FF and -5 gives FF FB.
    QTest::newRow("-1") << QStringLiteral("-1") << QStringLiteral("FF FF");
    QTest::newRow("-5") << QStringLiteral("-5") << QStringLiteral("FF FB");
    QTest::newRow("2.5 to even") << QStringLiteral("2.5") << QStringLiteral("00 02");
    QTest::newRow("3.5 to even") << QStringLiteral("3.5") << QStringLiteral("00 04");
    QTest::newRow("max") << QStringLiteral("32767") << QStringLiteral("7F FF");
    QTest::newRow("min") << QStringLiteral("-32768") << QStringLiteral("80 00");
    // The range is checked after rounding. -32768.5 rounds to the even -32768 and is kept, while
    // 32767.5 rounds to 32768 and is refused.
    QTest::newRow("min half rounds in") << QStringLiteral("-32768.5") << QStringLiteral("80 00");
    QTest::newRow("max half rounds out") << QStringLiteral("32767.5") << QString();
    QTest::newRow("above") << QStringLiteral("32768") << QString();
    QTest::newRow("below") << QStringLiteral("-32769") << QString();
    QTest::newRow("65535") << QStringLiteral("65535") << QString();
    AddNonNumbers();
}

void TestCommandEncodings::whole16() {
    QFETCH(QString, text);
    QFETCH(QString, bytes);
    QCOMPARE(commands::EncodeWhole16(text).value_or(QString()), bytes);
    // EncodeTyped with Whole16 must give the same bytes as calling the encoder directly.
    QCOMPARE(commands::EncodeTyped(ValueEncoding::Whole16, text).value_or(QString()), bytes);
}

void TestCommandEncodings::tenths16_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bytes");
    // The text is scaled by ten and then rounded half-even. -0.5 gives -5, written FF FB; 0.25
    // gives 2.5, which rounds to 2.
    QTest::newRow("-0.5") << QStringLiteral("-0.5") << QStringLiteral("FF FB");
    QTest::newRow("12.7") << QStringLiteral("12.7") << QStringLiteral("00 7F");
    QTest::newRow("-12.8") << QStringLiteral("-12.8") << QStringLiteral("FF 80");
    QTest::newRow("0.25 to even") << QStringLiteral("0.25") << QStringLiteral("00 02");
    QTest::newRow("0.35 to even") << QStringLiteral("0.35") << QStringLiteral("00 04");
    QTest::newRow("30") << QStringLiteral("30") << QStringLiteral("01 2C");
    // Only the 16-bit range limits tenths: 100 gives 1000, which is 0x03E8.
    QTest::newRow("100 beyond the tooltip") << QStringLiteral("100") << QStringLiteral("03 E8");
    QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("00 00");
    QTest::newRow("max") << QStringLiteral("3276.7") << QStringLiteral("7F FF");
    QTest::newRow("min") << QStringLiteral("-3276.8") << QStringLiteral("80 00");
    QTest::newRow("above") << QStringLiteral("3276.8") << QString();
    QTest::newRow("below") << QStringLiteral("-3276.9") << QString();
    AddNonNumbers();
}

void TestCommandEncodings::tenths16() {
    QFETCH(QString, text);
    QFETCH(QString, bytes);
    QCOMPARE(commands::EncodeTenths16(text).value_or(QString()), bytes);
    QCOMPARE(commands::EncodeTyped(ValueEncoding::Tenths16, text).value_or(QString()), bytes);
}

void TestCommandEncodings::deviceAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bytes");
    // Device addresses are unsigned 16-bit: 300 is 0x012C, and 65535 fills both bytes with FF.
    QTest::newRow("5") << QStringLiteral("5") << QStringLiteral("00 05");
    QTest::newRow("300") << QStringLiteral("300") << QStringLiteral("01 2C");
    QTest::newRow("65535") << QStringLiteral("65535") << QStringLiteral("FF FF");
    QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("00 00");
    QTest::newRow("2.5 to even") << QStringLiteral("2.5") << QStringLiteral("00 02");
    // Outside 0 to 65535 the bytes would wrap onto another address: refused.
    QTest::newRow("65535.5 rounds out") << QStringLiteral("65535.5") << QString();
    QTest::newRow("65536") << QStringLiteral("65536") << QString();
    QTest::newRow("-1") << QStringLiteral("-1") << QString();
    QTest::newRow("-256") << QStringLiteral("-256") << QString();
    QTest::newRow("int32 max") << QStringLiteral("2147483647") << QString();
    AddNonNumbers();
}

void TestCommandEncodings::deviceAddress() {
    QFETCH(QString, text);
    QFETCH(QString, bytes);
    QCOMPARE(commands::EncodeDeviceAddress(text).value_or(QString()), bytes);
    QCOMPARE(commands::EncodeTyped(ValueEncoding::DeviceAddress, text).value_or(QString()), bytes);
}

void TestCommandEncodings::formatTenths_data() {
    QTest::addColumn<int>("tenths");
    QTest::addColumn<QString>("shown");
    // The tenths are divided by ten and shown without a trailing ".0". So 250 shows "25" and -10
    // shows "-1", while -5 keeps its leading zero as "-0.5".
    QTest::newRow("235") << 235 << QStringLiteral("23.5");
    QTest::newRow("250") << 250 << QStringLiteral("25");
    QTest::newRow("-5") << -5 << QStringLiteral("-0.5");
    QTest::newRow("-128") << -128 << QStringLiteral("-12.8");
    QTest::newRow("0") << 0 << QStringLiteral("0");
    QTest::newRow("5") << 5 << QStringLiteral("0.5");
    QTest::newRow("-10") << -10 << QStringLiteral("-1");
    QTest::newRow("-2048") << -2048 << QStringLiteral("-204.8");
    QTest::newRow("max") << 32767 << QStringLiteral("3276.7");
    QTest::newRow("min") << -32768 << QStringLiteral("-3276.8");
}

void TestCommandEncodings::formatTenths() {
    QFETCH(int, tenths);
    QFETCH(QString, shown);
    QCOMPARE(commands::FormatTenths(tenths), shown);
}

void TestCommandEncodings::fillColour_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("colour");
    // The rows pin the state-to-colour mapping at its ends and at 2. For example, state 0 is black
    // and state 1 is pure red.
    QTest::newRow("0 black") << 0 << QColor(0, 0, 0);
    QTest::newRow("1 pure red") << 1 << QColor(255, 0, 0);
    QTest::newRow("2") << 2 << QColor(254, 1, 0);
    QTest::newRow("255") << 255 << QColor(1, 254, 0);  // 65025 = 0x00FE01
}

void TestCommandEncodings::fillColour() {
    QFETCH(int, state);
    QFETCH(QColor, colour);
    // The state is passed as one unsigned byte, so 0 and 255 are the two ends of its range.
    QCOMPARE(commands::FillColourOf(static_cast<std::uint8_t>(state)), colour);
}

// Every request the table can build is well-formed: its register bytes match the row's
// register, reads ask for one register, and the table has no row the map above lacks.
void TestCommandEncodings::commandTableRequests() {
    // There are 33 rows, and the QSet check below fails on any button name that appears twice.
    QCOMPARE(commands::CommandTable().size(), std::size_t{33});
    QSet<QString> buttons;
    for (const CommandSpec& spec : commands::CommandTable()) {
        const QString name = QString::fromLatin1(spec.button);
        QVERIFY2(!buttons.contains(name), spec.button);
        buttons.insert(name);
        // A row that sends nothing must be one that only sets its text to zero, as the two offset
        // resets do.
        if (!spec.sends) {
            QCOMPARE(spec.prepares, Prepare::ZeroText);
            continue;
        }
        // A list position adds one byte, typed and guard encodings add two, and a row with no
        // encoding adds nothing because its fixed text holds all of its bytes. With the station 01
        // in front, the request must parse to exactly six bytes.
        QString value;
        switch (spec.encoding) {
            case ValueEncoding::None:
                break;
            case ValueEncoding::ListPosition:
                value = QStringLiteral("00");
                break;
            default:
                value = QStringLiteral("00 00");
        }
        const auto bytes = tvm::codec::GetByteArrForHexString(
            (QStringLiteral("01") + commands::FixedText(spec) + value).toStdString(), " ");
        QVERIFY2(bytes && bytes->size() == 6, spec.button);
        // Bytes 2 and 3 are the register, high byte first, and must equal the row's reg.
        QCOMPARE((*bytes)[2] * 256 + (*bytes)[3], int(spec.reg));
        // A read must ask for one register. It must also carry a nonzero PendingCode whose decode
        // row names the same field.
        if ((*bytes)[1] == tvm::device::kFuncRead) {
            QCOMPARE((*bytes)[4] * 256 + (*bytes)[5], 1);
            QVERIFY(spec.pendingCode != 0);
            const DecodeSpec* decode = commands::FindDecode(spec.pendingCode);
            QVERIFY2(decode != nullptr, spec.button);
            QCOMPARE(QString::fromLatin1(decode->field), QString::fromLatin1(spec.field));
        } else {
            // Any request that is not a read must use the write function code.
            QCOMPARE((*bytes)[1], tvm::device::kFuncWrite);
        }
    }
    // The decode table has the rows above and no more; log-only codes decode nothing.
    QCOMPARE(commands::DecodeTable().size(), std::size_t{16});
    QVERIFY(commands::FindDecode(commands::kLogOnly) == nullptr);
    QVERIFY(commands::FindDecode(commands::kCycleOff) == nullptr);
}

void TestCommandEncodings::guardValues() {
    // The restart and reset rows carry the two fixed guard values, each exactly once.
    const CommandSpec* restart = commands::FindCommand("Command38");
    const CommandSpec* reset = commands::FindCommand("Command61");
    QVERIFY(restart && reset);
    QCOMPARE(restart->value, std::uint16_t{0x55AA});
    QCOMPARE(reset->value, std::uint16_t{0xAA55});
    // HexWord writes the high byte first, two uppercase digits per byte, separated by a space.
    // Leading zeros are kept, so 0x0A0B gives "0A 0B".
    QCOMPARE(commands::HexWord(0xAA55), QStringLiteral("AA 55"));
    QCOMPARE(commands::HexWord(0x0A0B), QStringLiteral("0A 0B"));
}

// Only a core application is created, since nothing here builds a widget.
QTEST_GUILESS_MAIN(TestCommandEncodings)
#include "tst_command_encodings.moc"
