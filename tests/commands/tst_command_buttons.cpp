// Every command button of the window, pressed as a mouse click would press it, on a
// recording serial library: the frame it sends, PendingCode, what it prepares, the monitor
// line, and what it does with a closed port, an empty list or input it cannot send.
#include "commands.h"
#include "console_rig.h"
#include "filled_circle.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QtTest>

#include <optional>

using tvm::DecodeKind;
using tvm::FilledCircle;
using tvm::MsgIcon;
using tvm::ValueEncoding;
using tvm::test::ConsoleRig;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::kAppTitle;
using tvm::test::Shown;

namespace {

// Each test stores this value in PendingCode before the press. A press that leaves PendingCode
// alone then still reads 99 afterwards, which is distinct from the 0 that writes set and from
// every read's code.
constexpr int kUntouched = 99;  // a PendingCode no button sets

// An empty name returns nullptr without a search. Rows for fixed writes, which have no field, pass
// that nullptr on: Fill then changes nothing, because qobject_cast of nullptr matches no branch,
// and Shown returns an empty QString for it.
QWidget* Field(ConsoleRig& rig, const QString& name) {
    return name.isEmpty() ? nullptr : rig.window->findChild<QWidget*>(name);
}

// Puts input into a field: a text box takes the text, a list selects the position, a circle
// turns green.
void Fill(QWidget* field, const QString& input) {
    // A list takes its input as a position written as text, so "11" selects index 11 of bt; toInt
    // gives 0 for text that is not a number. A circle ignores the input and only turns green, so
    // that a Read which prepares it must visibly bring it back to its face colour. Any other
    // widget is left alone.
    if (auto* box = qobject_cast<QLineEdit*>(field)) {
        box->setText(input);
    } else if (auto* list = qobject_cast<QComboBox*>(field)) {
        list->setCurrentIndex(input.toInt());
    } else if (auto* circle = qobject_cast<FilledCircle*>(field)) {
        circle->SetFillColor(Qt::green);
    }
}

}  // namespace

// Each test function builds its own ConsoleRig, so every data row starts from a freshly loaded
// window. PendingCode, the monitor text, the written bytes and the shown boxes never carry over
// from one row to the next.
class TestCommandButtons : public QObject {
    Q_OBJECT

private slots:
    void everyButton_data();
    void everyButton();
    void documentedFrames_data();
    void documentedFrames();
    void monitorFlagOff();
    void listWithoutSelection_data();
    void listWithoutSelection();
    void editableListTypedText();
    void portClosed_data();
    void portClosed();
    void refusedInput_data();
    void refusedInput();
    void offsetReset_data();
    void offsetReset();
    void baudRateGuard();
};

// Columns: the button; its field and what is put there first; the request text the module's
// register map gives for station 1 (before the CRC; empty: nothing is sent); PendingCode after
// the press (kUntouched: left alone); what the field shows after it ("blank", "cleared",
// "face": prepared by a Read; "zero": an offset reset; "" unchanged); how a typed or listed
// value becomes the request's last two bytes; how the reply to the PendingCode is shown (none
// for a write, whose reply is only logged).
void TestCommandButtons::everyButton_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("prepared");
    QTest::addColumn<ValueEncoding>("encoding");
    QTest::addColumn<std::optional<DecodeKind>>("decodes");
    // The values are streamed in addColumn order, and the row is named after the button so that a
    // failure reports which button failed. If the order of the << operands drifted from the
    // columns, QFETCH would fail on a type mismatch.
    const auto row = [](const char* button, const char* field, const char* input,
                        const char* request, int code, const char* prepared, ValueEncoding encoding,
                        std::optional<DecodeKind> decodes) {
        QTest::newRow(button) << QString::fromLatin1(button) << QString::fromLatin1(field)
                              << QString::fromUtf8(input) << QString::fromLatin1(request) << code
                              << QString::fromLatin1(prepared) << encoding << decodes;
    };
    using V = ValueEncoding;
    using D = DecodeKind;
    // An empty optional marks a PendingCode that has no decode row, which covers writes with code
    // 0. For kUntouched the decode lookup is skipped entirely.
    constexpr std::optional<DecodeKind> none;
    // clang-format off
    // Reads: one register each.
    row("Command8",  "CH1",        "1",    "01 03 00 00 00 01", 2,  "blank",   V::None, D::Measured);
    row("Command20", "fhGPRSaddr", "1",    "01 03 00 01 00 01", 9,  "blank",   V::None, D::Unsigned16);
    row("Command12", "zhsj",       "1",    "01 03 00 02 00 01", 32, "blank",   V::None, D::LowByte);
    // A list read clears the selection to index -1, which Shown reports as "item -1". The input
    // "1" selected position 1 first, so the clearing is visible.
    row("Command7",  "bt",         "1",    "01 03 00 03 00 01", 10, "cleared", V::None, D::ListPosition);
    row("Command2",  "just1",      "1",    "01 03 00 04 00 01", 31, "blank",   V::None, D::SignedTenths);
    row("Command19", "RH_OFFSET",  "1",    "01 03 00 05 00 01", 30, "blank",   V::None, D::SignedTenths);
    // For a circle, "face" means its fill goes back from the green set by Fill to the palette's
    // Button colour.
    row("Command15", "LEDEN",      "1",    "01 03 00 06 00 01", 33, "face",    V::None, D::FillColour);
    row("Command11", "LEDMS",      "1",    "01 03 00 07 00 01", 34, "cleared", V::None, D::ListPosition);
    row("Command65", "usart_stop", "1",    "01 03 00 08 00 01", 50, "cleared", V::None, D::ListPosition);
    row("Command55", "usart_PS",   "1",    "01 03 00 09 00 01", 51, "cleared", V::None, D::ListPosition);
    row("Command9",  "RH",         "1",    "01 03 00 0B 00 01", 3,  "blank",   V::None, D::Measured);
    row("Command30", "autosenden", "1",    "01 03 00 0E 00 01", 35, "face",    V::None, D::FillColour);
    row("Command26", "SNEDTIME",   "1",    "01 03 00 0F 00 01", 37, "blank",   V::None, D::LowByte);
    row("Command28", "protocol",   "1",    "01 03 00 10 00 01", 36, "cleared", V::None, D::ListPosition);
    row("Command29", "random_ID",  "1",    "01 03 00 21 00 01", 8,  "blank",   V::None, D::Unsigned16);
    // Writes of a typed value.
    row("Command21", "fhGPRSaddr", "300",  "01 06 00 01 01 2C", 0,  "", V::DeviceAddress, none);
    row("Command16", "zhsj",       "300",  "01 06 00 02 01 2C", 0,  "", V::Whole16,       none);
    row("Command27", "SNEDTIME",   "-1",   "01 06 00 0F FF FF", 0,  "", V::Whole16,       none);
    row("Command3",  "just1",      "-0.5", "01 06 00 04 FF FB", 0,  "", V::Tenths16,      none);
    row("Command18", "RH_OFFSET",  "12.7", "01 06 00 05 00 7F", 0,  "", V::Tenths16,      none);
    // Writes of a list position.
    row("Command6",  "bt",         "11",   "01 06 00 03 00 0B", 0,  "", V::ListPosition,  none);
    row("Command10", "LEDMS",      "2",    "01 06 00 07 00 02", 0,  "", V::ListPosition,  none);
    row("Command64", "usart_stop", "1",    "01 06 00 08 00 01", 0,  "", V::ListPosition,  none);
    row("Command60", "usart_PS",   "2",    "01 06 00 09 00 02", 0,  "", V::ListPosition,  none);
    row("Command25", "protocol",   "1",    "01 06 00 10 00 01", 0,  "", V::ListPosition,  none);
    // Fixed writes; the restart and the line reset carry their guard values.
    row("Command13", "",           "",     "01 06 00 06 00 01", 0,  "", V::None,          none);
    row("Command14", "",           "",     "01 06 00 06 00 00", 0,  "", V::None,          none);
    row("Command32", "",           "",     "01 06 00 0E 00 01", 0,  "", V::None,          none);
    row("Command31", "",           "",     "01 06 00 0E 00 00", 0,  "", V::None,          none);
    row("Command38", "",           "",     "01 06 00 25 55 AA", 0,  "", V::Guard,         none);
    row("Command61", "",           "",     "01 06 01 09 AA 55", 7,  "", V::Guard,         D::ResetEcho);
    // Offset resets: the box shows 0, nothing is sent.
    row("Command24", "just1",      "-7.5", "", kUntouched, "zero", V::None,           none);
    row("Command17", "RH_OFFSET",  "-7.5", "", kUntouched, "zero", V::None,           none);
    // clang-format on
}

void TestCommandButtons::everyButton() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, input);
    QFETCH(QString, request);
    QFETCH(int, code);
    QFETCH(QString, prepared);
    QFETCH(ValueEncoding, encoding);
    QFETCH(std::optional<DecodeKind>, decodes);

    ConsoleRig rig;
    QVERIFY(rig.Open());
    // With station "1", every expected request in the table can begin with 01.
    rig.ui().Slaveaddr->setText(QStringLiteral("1"));
    QWidget* target = Field(rig, field);
    Fill(target, input);
    // Shown is captured after Fill, so the "" branch below can prove that the press left the field
    // as the input made it.
    const QString before = Shown(target);
    rig.window->PendingCode = kUntouched;
    const QString monitorBefore = rig.Monitor();

    rig.Press(button.toLatin1().constData());

    // An empty request means the button must send nothing and must add no monitor line.
    if (request.isEmpty()) {
        QVERIFY(rig.TakeWritten().empty());
        QCOMPARE(rig.Monitor(), monitorBefore);
    } else {
        // Frame appends the CRC to the register-map text. The non-empty check stops a malformed
        // table entry from passing as "nothing sent".
        const tvm::ByteBuffer frame = Frame(request);
        QVERIFY(!frame.empty());
        // Comparing as hex text prints readable bytes on a mismatch. The monitor must grow by
        // exactly one line: "sending:", the same hex, then CRLF.
        QCOMPARE(HexOf(rig.TakeWritten()), HexOf(frame));
        QCOMPARE(rig.Monitor(), monitorBefore + "sending:" + HexOf(frame) + "\r\n");
    }
    QCOMPARE(rig.window->PendingCode, code);
    // No press in this table may raise a message box, whatever its kind.
    QVERIFY(rig.boxes.shown.isEmpty());
    if (prepared == QLatin1String("blank")) {
        QCOMPARE(Shown(target), QStringLiteral(" "));
    } else if (prepared == QLatin1String("cleared")) {
        QCOMPARE(Shown(target), QStringLiteral("item -1"));
    } else if (prepared == QLatin1String("face")) {
        // The prepared face colour is whatever the circle's own palette holds for Button, not a
        // fixed colour.
        QCOMPARE(qobject_cast<FilledCircle*>(target)->FillColor(),
                 target->palette().color(QPalette::Button));
    } else if (prepared == QLatin1String("zero")) {
        QCOMPARE(Shown(target), QStringLiteral("0"));
    } else {
        QCOMPARE(Shown(target), before);
    }

    // The table row behind the button names the same field and encoding, and the reply to
    // its PendingCode goes back to that field.
    const tvm::CommandSpec* spec = tvm::commands::FindCommand(button.toStdString());
    // Every button in the table must have a CommandSpec under the same name.
    QVERIFY(spec != nullptr);
    // A null field in the spec is compared as "", which matches the rows that have no field.
    QCOMPARE(QString::fromLatin1(spec->field ? spec->field : ""), field);
    QCOMPARE(spec->encoding, encoding);
    // 99 is no code, so the lookup is skipped. A write with code 0 must find no decode row,
    // because decodes is empty for it.
    const tvm::DecodeSpec* decode = code == kUntouched ? nullptr : tvm::commands::FindDecode(code);
    QCOMPARE(decode != nullptr, decodes.has_value());
    if (decode != nullptr) {
        QCOMPARE(decode->kind, *decodes);
        QCOMPARE(QString::fromLatin1(decode->field ? decode->field : ""), field);
    }
}

// Complete frames quoted in the module's protocol documentation.
void TestCommandButtons::documentedFrames_data() {
    QTest::addColumn<QString>("button");
    // An empty station leaves Slaveaddr at its starting text, which the test below checks is "0".
    QTest::addColumn<QString>("station");  // empty: the starting text of Slaveaddr
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("line");
    QTest::newRow("temperature read, station 1") << "Command8"
                                                 << "1"
                                                 << ""
                                                 << ""
                                                 << "sending:01 03 00 00 00 01 84 0A";
    QTest::newRow("temperature read, starting station") << "Command8"
                                                        << ""
                                                        << ""
                                                        << ""
                                                        << "sending:00 03 00 00 00 01 85 DB";
    QTest::newRow("temperature offset -0.5") << "Command3"
                                             << "1"
                                             << "just1"
                                             << "-0.5"
                                             << "sending:01 06 00 04 FF FB C8 78";
    QTest::newRow("device address 5") << "Command21"
                                      << "1"
                                      << "fhGPRSaddr"
                                      << "5"
                                      << "sending:01 06 00 01 00 05 18 09";
}

void TestCommandButtons::documentedFrames() {
    QFETCH(QString, button);
    QFETCH(QString, station);
    QFETCH(QString, field);
    QFETCH(QString, input);
    QFETCH(QString, line);

    ConsoleRig rig;
    QVERIFY(rig.Open());
    // The starting-station row depends on this starting text; its frame begins with 00.
    QCOMPARE(rig.ui().Slaveaddr->text(), QStringLiteral("0"));
    if (!station.isEmpty()) {
        rig.ui().Slaveaddr->setText(station);
    }
    Fill(Field(rig, field), input);
    rig.Press(button.toLatin1().constData());
    // endsWith is used because the monitor may already hold lines from before the press; only its
    // last line is checked.
    QVERIFY(rig.Monitor().endsWith(line + "\r\n"));
    // Removing the "sending:" prefix leaves the hex that must also have gone out on the port, so
    // the monitor and the port agree byte for byte.
    QCOMPARE(HexOf(rig.TakeWritten()), line.mid(QStringLiteral("sending:").size()));
}

void TestCommandButtons::monitorFlagOff() {
    ConsoleRig rig;
    QVERIFY(rig.Open());
    // With AllowMonitor false the frame still goes out, to the starting station 00; only the
    // monitor stays as it was.
    rig.window->AllowMonitor = false;
    const QString monitor = rig.Monitor();
    rig.Press("Command8");
    QCOMPARE(HexOf(rig.TakeWritten()), QStringLiteral("00 03 00 00 00 01 85 DB"));
    QCOMPARE(rig.Monitor(), monitor);
}

void TestCommandButtons::listWithoutSelection_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("list");
    QTest::newRow("baud rate") << "Command6"
                               << "bt";
    QTest::newRow("LED flash mode") << "Command10"
                                    << "LEDMS";
    QTest::newRow("stop bits") << "Command64"
                               << "usart_stop";
    QTest::newRow("parity") << "Command60"
                            << "usart_PS";
    QTest::newRow("protocol") << "Command25"
                              << "protocol";
}

void TestCommandButtons::listWithoutSelection() {
    QFETCH(QString, button);
    QFETCH(QString, list);

    ConsoleRig rig;
    QVERIFY(rig.Open());
    // Even with a station address that could not be sent, the list is checked first.
    rig.ui().Slaveaddr->setText(QStringLiteral("abc"));
    auto* combo = rig.window->findChild<QComboBox*>(list);
    QVERIFY(combo);
    // Index -1 is no selection at all, as opposed to an entry whose text has been overwritten.
    combo->setCurrentIndex(-1);
    rig.window->PendingCode = kUntouched;
    const QString monitor = rig.Monitor();

    rig.Press(button.toLatin1().constData());

    // Exactly one box appears, with no icon, whereas a closed port and refused input show
    // Information. Nothing is written, and PendingCode and the monitor are unchanged.
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, QStringLiteral("Please choose first\r\n"));
    QCOMPARE(rig.boxes.shown[0].title, kAppTitle);
    QCOMPARE(rig.boxes.shown[0].icon, MsgIcon::None);
    QVERIFY(rig.TakeWritten().empty());
    QCOMPARE(rig.window->PendingCode, kUntouched);
    QCOMPARE(rig.Monitor(), monitor);
}

// An editable list offers its entries only: text typed over a selection is no selection,
// and typed text never becomes an entry.
void TestCommandButtons::editableListTypedText() {
    ConsoleRig rig;
    QVERIFY(rig.Open());
    QComboBox* list = rig.ui().LEDMS;
    // NoInsert means that text typed into the list never adds an entry.
    QCOMPARE(list->insertPolicy(), QComboBox::NoInsert);
    list->setCurrentIndex(1);
    // The edit text no longer matches the text of the selected entry 1, and it is refused the same
    // way as an empty selection.
    list->setEditText(QStringLiteral("模式9"));
    rig.Press("Command10");
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, QStringLiteral("Please choose first\r\n"));
    QVERIFY(rig.TakeWritten().empty());

    list->setEditText(QStringLiteral("模式1"));  // back to the entry's own text
    rig.Press("Command10");
    // The station is still the starting "0", so the frame begins 00, and position 1 gives the last
    // bytes 00 01.
    QCOMPARE(HexOf(rig.TakeWritten()), HexOf(Frame(QStringLiteral("00 06 00 07 00 01"))));
}

// With the port closed a Read still blanks its field and sets PendingCode; nothing is sent
// or logged.
void TestCommandButtons::portClosed_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("shown");
    // For a Read the input is overwritten by the preparation: CH1's "x" becomes " " and bt's
    // position 3 becomes -1. For writes the field keeps its input. The line reset has no field but
    // still sets code 7.
    QTest::newRow("temperature read") << "Command8"
                                      << "CH1"
                                      << "x" << 2 << " ";
    QTest::newRow("baud rate read") << "Command7"
                                    << "bt"
                                    << "3" << 10 << "item -1";
    QTest::newRow("offset write") << "Command3"
                                  << "just1"
                                  << "1.5" << 0 << "1.5";
    QTest::newRow("list write") << "Command60"
                                << "usart_PS"
                                << "1" << 0 << "item 1";
    QTest::newRow("line reset") << "Command61"
                                << ""
                                << "" << 7 << "";
}

void TestCommandButtons::portClosed() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, input);
    QFETCH(int, code);
    QFETCH(QString, shown);

    // The rig is built without Open, so the port stays closed for the whole test.
    ConsoleRig rig;
    QWidget* target = Field(rig, field);
    Fill(target, input);
    rig.window->PendingCode = kUntouched;
    const QString monitor = rig.Monitor();

    rig.Press(button.toLatin1().constData());

    // A closed port raises one Information box with this fixed text.
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, QStringLiteral("Serial port not open!"));
    QCOMPARE(rig.boxes.shown[0].title, kAppTitle);
    QCOMPARE(rig.boxes.shown[0].icon, MsgIcon::Information);
    // The check asks that sio_write was never called at all, rather than only that the written
    // buffer stayed empty.
    QVERIFY(rig.lib.CallsNamed(QStringLiteral("sio_write")).isEmpty());
    QCOMPARE(rig.Monitor(), monitor);
    // Reads still set their code (2 and 10) and the line reset sets 7. The write rows set 0, so
    // PendingCode changes even though nothing was sent.
    QCOMPARE(rig.window->PendingCode, code);
    QCOMPARE(Shown(target), shown);
}

// Text that is not a number in the encoding's range: one message naming the field's frame
// and the range; nothing sent, PendingCode unchanged, no field blanked.
void TestCommandButtons::refusedInput_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    const QString station = QStringLiteral("ADDR: please enter a number from 0 to 255");
    // Every station row presses Command8 and puts the bad text into Slaveaddr. The row name is
    // formatted as "station <name>".
    const auto stationRow = [&](const char* name, const QString& text) {
        QTest::addRow("station %s", name) << "Command8"
                                          << "Slaveaddr" << text << station;
    };
    stationRow("empty", QString());
    stationRow("blank", QStringLiteral(" "));
    stationRow("minus", QStringLiteral("-"));
    stationRow("plus", QStringLiteral("+"));
    stationRow("exponent", QStringLiteral("1e999"));
    stationRow("NaN", QStringLiteral("NaN"));
    stationRow("inf", QStringLiteral("inf"));
    stationRow("40 digits", QString(40, u'4'));
    stationRow("full-width", QStringLiteral("\uFF11"));
    stationRow("arabic-indic", QStringLiteral("\u0661"));
    stationRow("10000 characters", QString(10000, u'9'));
    stationRow("above 32 bits", QStringLiteral("2147483648"));
    // Numbers that would wrap onto the broadcast 00 or onto another station.
    stationRow("256", QStringLiteral("256"));
    stationRow("32768", QStringLiteral("32768"));
    stationRow("65536", QStringLiteral("65536"));
    stationRow("-1", QStringLiteral("-1"));
    // 255.5 rounds half-even to 256, which is outside 0 to 255. .5 rounds to 0, which is accepted
    // only when 0 is typed as such.
    stationRow("255.5 rounds out", QStringLiteral("255.5"));
    stationRow(".5 rounds to the broadcast", QStringLiteral(".5"));

    // The tenths range is the signed 16-bit range divided by ten: -32768 / 10 = -3276.8. %1 takes
    // the label of the field named in the message.
    const QString tenths = QStringLiteral("%1: please enter a number from -3276.8 to 3276.7");
    const QString whole = QStringLiteral("%1: please enter a number from -32768 to 32767");
    const QString wide = QStringLiteral("%1: please enter a number from 0 to 65535");
    QTest::newRow("temperature offset too large")
        << "Command3"
        << "just1"
        << "3276.8" << tenths.arg("TEMP Offset Value Setting");
    QTest::newRow("temperature offset empty") << "Command3"
                                              << "just1"
                                              << "" << tenths.arg("TEMP Offset Value Setting");
    QTest::newRow("humidity offset NaN") << "Command18"
                                         << "RH_OFFSET"
                                         << "NaN" << tenths.arg("H Offset Value Setting");
    // The label ends in a full-width closing parenthesis, and the message must match it character
    // for character.
    QTest::newRow("update time too large")
        << "Command16"
        << "zhsj"
        << "32768" << whole.arg(QStringLiteral("Update time(S）"));
    QTest::newRow("update time exponent") << "Command16"
                                          << "zhsj"
                                          << "1e3" << whole.arg(QStringLiteral("Update time(S）"));
    QTest::newRow("interval too small")
        << "Command27"
        << "SNEDTIME"
        << "-32769" << whole.arg(QStringLiteral("AUTO Send time（S）"));
    QTest::newRow("device address hex") << "Command21"
                                        << "fhGPRSaddr"
                                        << "0x10" << wide.arg("Device address SET");
    QTest::newRow("device address 10000 characters")
        << "Command21"
        << "fhGPRSaddr" << QString(10000, u'1') << wide.arg("Device address SET");
    QTest::newRow("device address 65536") << "Command21"
                                          << "fhGPRSaddr"
                                          << "65536" << wide.arg("Device address SET");
    QTest::newRow("device address -1") << "Command21"
                                       << "fhGPRSaddr"
                                       << "-1" << wide.arg("Device address SET");
}

void TestCommandButtons::refusedInput() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, message);

    ConsoleRig rig;
    QVERIFY(rig.Open());
    // A valid station means that only the field under test is at fault. For station rows, the
    // setText below then replaces this "1".
    rig.ui().Slaveaddr->setText(QStringLiteral("1"));
    // CH1 is checked again below. A refused Command8 must not blank CH1, so the input is checked
    // before the field is prepared.
    rig.ui().CH1->setText(QStringLiteral("23.5"));
    auto* box = rig.window->findChild<QLineEdit*>(field);
    QVERIFY(box);
    box->setText(text);
    rig.window->PendingCode = kUntouched;
    const QString monitor = rig.Monitor();

    rig.Press(button.toLatin1().constData());

    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, message);
    QCOMPARE(rig.boxes.shown[0].title, kAppTitle);
    QCOMPARE(rig.boxes.shown[0].icon, MsgIcon::Information);
    QVERIFY(rig.TakeWritten().empty());
    QCOMPARE(rig.window->PendingCode, kUntouched);
    QCOMPARE(rig.Monitor(), monitor);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    // The refused text stays in its box exactly as it was typed.
    QCOMPARE(box->text(), text);
}

void TestCommandButtons::offsetReset_data() {
    QTest::addColumn<QString>("reset");
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("request");
    QTest::newRow("temperature") << "Command24"
                                 << "Command3"
                                 << "just1"
                                 << "00 06 00 04 00 00";
    QTest::newRow("humidity") << "Command17"
                              << "Command18"
                              << "RH_OFFSET"
                              << "00 06 00 05 00 00";
}

void TestCommandButtons::offsetReset() {
    QFETCH(QString, reset);
    QFETCH(QString, set);
    QFETCH(QString, field);
    QFETCH(QString, request);

    ConsoleRig rig;
    QVERIFY(rig.Open());
    auto* box = rig.window->findChild<QLineEdit*>(field);
    box->setText(QStringLiteral("-7.5"));
    rig.ui().Slaveaddr->setText(QStringLiteral("junk"));  // not read by a reset
    rig.window->PendingCode = kUntouched;

    rig.Press(reset.toLatin1().constData());
    // The reset only rewrites the box to "0". It sends nothing, shows no box and leaves
    // PendingCode alone.
    QCOMPARE(box->text(), QStringLiteral("0"));
    QVERIFY(rig.TakeWritten().empty());
    QVERIFY(rig.boxes.shown.isEmpty());
    QCOMPARE(rig.window->PendingCode, kUntouched);

    // The set button then reads that "0" as a valid Tenths16 value, so station 00 gets the value
    // bytes 00 00.
    rig.ui().Slaveaddr->setText(QStringLiteral("0"));
    rig.Press(set.toLatin1().constData());
    QCOMPARE(HexOf(rig.TakeWritten()), HexOf(Frame(request)));
}

// Position 8 ("43000") never stays selected in `bt`: a change by the program, and the
// moment the list loses the focus, both put position 5 ("9600") in its place.
void TestCommandButtons::baudRateGuard() {
    ConsoleRig rig;
    QVERIFY(rig.Open());
    QComboBox* bt = rig.ui().bt;

    bt->setCurrentIndex(8);
    // Selecting 8 from code is undone at once, before setCurrentIndex returns.
    QCOMPARE(bt->currentIndex(), 5);
    QCOMPARE(bt->currentText(), QStringLiteral("9600"));
    bt->setCurrentIndex(9);
    QCOMPARE(bt->currentIndex(), 9);  // "56000" is left alone

    {
        // With signals blocked, index 8 stays selected. This shows that the immediate guard runs
        // on the change signal.
        const QSignalBlocker quiet(bt);
        bt->setCurrentIndex(8);
    }
    QCOMPARE(bt->currentIndex(), 8);
    // Losing the focus applies the guard independently of the change signal.
    QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(bt, &leave);
    QCOMPARE(bt->currentIndex(), 5);

    // The guard puts 5 back in place of 8, so Command6 at station 00 sends position 5 as 00 05.
    bt->setCurrentIndex(8);
    rig.Press("Command6");
    QCOMPARE(HexOf(rig.TakeWritten()), HexOf(Frame(QStringLiteral("00 06 00 03 00 05"))));
}

// QTEST_MAIN creates a full application object, which these tests need for the window's widgets
// and mouse clicks.
QTEST_MAIN(TestCommandButtons)
#include "tst_command_buttons.moc"
