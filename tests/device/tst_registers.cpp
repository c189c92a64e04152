// The register table's line parameters: the module's line from its stored codes and the
// codes of a line, checked against the names the table gives the codes and against the
// module's documented reset line (9600 8N1).
#include "registers.h"
#include "values.h"

#include <QString>
#include <QTest>

#include <cctype>
#include <string>

namespace dev = tvm::device;

namespace {

// "9600 8E1", or "-" for no line.
QString Notation(const std::optional<dev::LineSettings>& line) {
    return line ? QStringLiteral("%1 8%2%3")
                      .arg(line->baud)
                      .arg(QLatin1Char(dev::ParityLetter(line->parity)))
                      .arg(line->stopBits)
                : QStringLiteral("-");
}

const dev::RegisterSpec& Spec(std::uint16_t address) {
    return *dev::FindRegister(address);
}

}  // namespace

class TestRegisters : public QObject {
    Q_OBJECT

private slots:
    void lineFromCodes_data() {
        QTest::addColumn<int>("baudCode");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<QString>("line");
        QTest::newRow("reset line") << 5 << 0 << 0 << "9600 8N1";
        QTest::newRow("slowest, odd") << 2 << 1 << 0 << "1200 8O1";
        QTest::newRow("fastest, even, two") << 11 << 2 << 1 << "115200 8E2";
        QTest::newRow("38400") << 7 << 0 << 0 << "38400 8N1";
        QTest::newRow("56000") << 9 << 0 << 0 << "56000 8N1";
        QTest::newRow("baud code 0") << 0 << 0 << 0 << "-";
        QTest::newRow("baud code 1") << 1 << 0 << 0 << "-";
        QTest::newRow("baud code 8 (43000)") << 8 << 0 << 0 << "-";
        QTest::newRow("baud code 12") << 12 << 0 << 0 << "-";
        QTest::newRow("parity code 3") << 5 << 3 << 0 << "-";
        QTest::newRow("stop-bit code 2") << 5 << 0 << 2 << "-";
        QTest::newRow("stop-bit code 0xFFFF") << 5 << 0 << 0xFFFF << "-";
    }
    void lineFromCodes() {
        QFETCH(int, baudCode);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(QString, line);
        QCOMPARE(Notation(dev::LineFromCodes(static_cast<std::uint16_t>(baudCode),
                                             static_cast<std::uint16_t>(parity),
                                             static_cast<std::uint16_t>(stopBits))),
                 line);
    }

    void resetConstantsAreTheDocumentedLine() {
        QCOMPARE(Notation(dev::LineFromCodes(dev::kResetBaudCode, dev::kResetParity,
                                             dev::kResetStopBits)),
                 QStringLiteral("9600 8N1"));
        QCOMPARE(int{dev::kResetAddress}, 1);
    }

    // Each code's name in the table is the value LineFromCodes gives it, and the code of
    // that value is the code again.
    void codesAgreeWithTheirNames() {
        for (const dev::Choice& choice : Spec(dev::kRegBaudCode).choices) {
            const auto line = dev::LineFromCodes(choice.code, 0, 0);
            QVERIFY(line);
            QCOMPARE(std::to_string(line->baud), std::string(choice.name));
            QCOMPARE(dev::BaudCodeOf(line->baud), std::optional(choice.code));
        }
        for (const dev::Choice& choice : Spec(dev::kRegParity).choices) {
            const auto line = dev::LineFromCodes(dev::kResetBaudCode, choice.code, 0);
            QVERIFY(line);
            QCOMPARE(dev::ParityLetter(line->parity),
                     static_cast<char>(std::toupper(choice.name.front())));
            QCOMPARE(dev::ParityCodeOf(line->parity), std::optional(choice.code));
        }
        for (const dev::Choice& choice : Spec(dev::kRegStopBits).choices) {
            const auto line = dev::LineFromCodes(dev::kResetBaudCode, 0, choice.code);
            QVERIFY(line);
            QCOMPARE(std::to_string(line->stopBits), std::string(choice.name));
            QCOMPARE(dev::StopBitsCodeOf(line->stopBits), std::optional(choice.code));
        }
    }

    // The rate list by code and the baud register's choices name the same rates.
    void baudRatesAgreeWithTheBaudChoices() {
        const dev::RegisterSpec& baud = Spec(dev::kRegBaudCode);
        for (std::uint16_t code = 0; code < 16; ++code) {
            QCOMPARE(dev::ModuleBaudRate(code) != 0, dev::Accepts(baud, code));
            if (dev::Accepts(baud, code)) {
                QCOMPARE(std::to_string(dev::ModuleBaudRate(code)), dev::FormatValue(baud, code));
            }
        }
    }

    void codesOfValuesTheModuleCannotTake_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        const int mark = static_cast<int>(dev::Parity::Mark);
        const int space = static_cast<int>(dev::Parity::Space);
        QTest::newRow("43000, mark, 0") << 43000 << mark << 0;
        QTest::newRow("0, space, 3") << 0 << space << 3;
        QTest::newRow("-9600, mark, -1") << -9600 << mark << -1;
        QTest::newRow("9601, space, 1.5 as 15") << 9601 << space << 15;
        QTest::newRow("300, mark, 2^31-1") << 300 << mark << 2147483647;
    }
    void codesOfValuesTheModuleCannotTake() {
        QFETCH(int, rate);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QVERIFY(!dev::BaudCodeOf(rate));
        QVERIFY(!dev::ParityCodeOf(static_cast<dev::Parity>(parity)));
        QVERIFY(!dev::StopBitsCodeOf(stopBits));
    }
};

QTEST_APPLESS_MAIN(TestRegisters)
#include "tst_registers.moc"
