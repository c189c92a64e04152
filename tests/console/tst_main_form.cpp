// The main window's form checked against its control table, as data: every control with
// its parent, kind, texts, list items, geometry (96 dpi), font size, visibility, tooltip
// and enabled state at load; then the window itself, the focus order, the text boxes, the
// colours, the timers, whether every caption fits its control in the font in use, and which
// face draws the Latin and the Chinese letters.
#include "caption_button.h"
#include "filled_circle.h"
#include "song_font.h"
#include "ui_frm_main.h"
#include "window_rig.h"

#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QSet>
#include <QTextLayout>
#include <QtTest>

#include <vector>

using namespace Qt::StringLiterals;

namespace {

// One expected control per row. The name is both the QtTest row tag and the objectName that
// Control looks up, so it must match exactly one widget's objectName.
// formHoldsExactlyTheTableControls also collects these names into a set.
struct ControlRow {
    const char* name;
    // An empty parent is compared against the window's own objectName, "frmMain", in controls().
    const char* parent;  // "" for the window
    // Selects the kind-specific branch in controls(). A string outside these eight kinds makes
    // that row fail through QFAIL.
    const char* kind;    // label, frame, list, editlist, button, text, memo, circle
    // Empty for the non-editable lists. For the memo it is checked through MonitorText, which is
    // why its expected value ends in CRLF.
    QString text;        // caption, title, text; an editable list's prompt text
    // Checked only for list and editlist rows, as an ordered QStringList. Order and repeats, as in
    // "bt", both count.
    QStringList items;
    // Relative to the parent widget and compared exactly with QWidget::geometry(), so every pixel
    // counts.
    QRect geometry;
    // Compared with pointSizeF() by exact double equality. 14.25, 10.5 and 9 must come back
    // unchanged from the font.
    double pt;
    bool bold;
    // Compared with isHidden(), which reports only an explicit hide. Children of the hidden frames
    // Frame6, Frame12, Frame4 and Frame9 are therefore listed as false.
    bool hidden;
    // Compared exactly; empty where the control has no tooltip.
    QString toolTip;
};

// The form as the operator's documentation lays it out (ComboPort is filled at load; here
// with the rig's one port).
const std::vector<ControlRow>& Table() {
    // clang-format off
    static const std::vector<ControlRow> table = {
        {"Label5", "", "label", u"TVM84-H Debugging Software"_s, {}, {15, 8, 680, 41}, 27.75, true, false, u""_s},
        {"Frame1", "", "frame", u"通迅口"_s, {}, {16, 56, 254, 73}, 9, false, false, u""_s},
        {"ComboPort", "Frame1", "list", u""_s, {u"COM1"_s}, {8, 16, 65, 20}, 9, false, false, u""_s},
        {"Combt", "Frame1", "list", u""_s, {u"300"_s, u"600"_s, u"1200"_s, u"2400"_s, u"4800"_s, u"9600"_s, u"19200"_s, u"38400"_s, u"43000"_s, u"56000"_s, u"57600"_s, u"115200"_s}, {80, 16, 81, 22}, 10.5, false, false, u"不支持43000"_s},
        {"StopBit", "Frame1", "list", u""_s, {u"1"_s, u"2"_s}, {168, 16, 81, 22}, 10.5, false, false, u"PC端停止位不支持1.5位"_s},
        {"cmdClosePort", "Frame1", "button", u"Closed"_s, {}, {8, 40, 61, 23}, 9, false, false, u""_s},
        {"cmdOpenPort", "Frame1", "button", u"Open"_s, {}, {96, 39, 39, 23}, 9, false, false, u""_s},
        {"Parity", "Frame1", "list", u""_s, {u"None"_s, u"Odd"_s, u"Even"_s, u"MASK"_s, u"SPACE"_s}, {168, 40, 81, 22}, 10.5, false, false, u"校验"_s},
        {"Command1", "Frame1", "button", u"自动查找"_s, {}, {280, 15, 89, 49}, 14.25, false, true, u"请先关闭串口"_s},
        {"Frame15", "", "frame", u"ADDR"_s, {}, {288, 72, 65, 54}, 10.5, false, false, u""_s},
        {"Slaveaddr", "Frame15", "text", u"0"_s, {}, {7, 21, 49, 25}, 14.25, false, false, u"The station address of the device that needs to be configured, please use 0 for broadcasting"_s},
        {"Command38", "", "button", u"Restart module"_s, {}, {360, 88, 89, 41}, 14.25, false, false, u""_s},
        {"Command61", "", "button", u"Reset comm parameters"_s, {}, {464, 96, 89, 33}, 9, false, false, u"在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1"_s},
        {"Frame3", "", "frame", u"Real-time temperature(℃)"_s, {}, {16, 144, 209, 61}, 10.5, false, false, u""_s},
        {"CH1", "Frame3", "text", u""_s, {}, {7, 21, 113, 25}, 14.25, false, false, u""_s},
        {"Command8", "Frame3", "button", u"Read"_s, {}, {144, 21, 57, 25}, 14.25, false, false, u""_s},
        {"Frame7", "", "frame", u"Baud rate"_s, {}, {240, 145, 209, 61}, 10.5, false, false, u""_s},
        {"bt", "Frame7", "list", u""_s, {u"不支持"_s, u"不支持"_s, u"1200"_s, u"2400"_s, u"4800"_s, u"9600"_s, u"19200"_s, u"38400"_s, u"43000"_s, u"56000"_s, u"57600"_s, u"115200"_s}, {64, 24, 73, 22}, 10.5, false, false, u"不支持43000"_s},
        {"Command6", "Frame7", "button", u"SET"_s, {}, {8, 24, 49, 25}, 14.25, false, false, u""_s},
        {"Command7", "Frame7", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame2", "", "frame", u"TEMP Offset Value Setting"_s, {}, {464, 144, 209, 61}, 10.5, false, false, u"(-12.8-12.7)"_s},
        {"Command3", "Frame2", "button", u"SET"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"just1", "Frame2", "text", u""_s, {}, {72, 24, 57, 25}, 14.25, false, false, u"设置范围为(-12.8~12.7)"_s},
        {"Command2", "Frame2", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command24", "Frame2", "button", u"Reset"_s, {}, {156, 0, 52, 22}, 9, false, false, u""_s},
        {"Frame5", "", "frame", u"Device address SET"_s, {}, {16, 216, 209, 61}, 10.5, false, false, u""_s},
        {"Command21", "Frame5", "button", u"SET"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"fhGPRSaddr", "Frame5", "text", u""_s, {}, {72, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command20", "Frame5", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame24", "", "frame", u"stop bits"_s, {}, {240, 216, 209, 61}, 10.5, false, false, u""_s},
        {"Command64", "Frame24", "button", u"SET"_s, {}, {8, 24, 49, 25}, 14.25, false, false, u""_s},
        {"usart_stop", "Frame24", "list", u""_s, {u"1.0"_s, u"2.0"_s}, {64, 24, 73, 22}, 10.5, false, false, u"PC端不支持1.5，可使用2.0停止位测试,修改后需要重启"_s},
        {"Command65", "Frame24", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame13", "", "frame", u"AUTO Send time（S）"_s, {}, {464, 216, 209, 61}, 10.5, false, false, u""_s},
        {"Command27", "Frame13", "button", u"SET"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"SNEDTIME", "Frame13", "text", u""_s, {}, {72, 24, 65, 25}, 14.25, false, false, u"为0时关闭自动发送功能"_s},
        {"Command26", "Frame13", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame8", "", "frame", u"Update time(S）"_s, {}, {16, 288, 209, 61}, 10.5, false, false, u""_s},
        {"Command16", "Frame8", "button", u"SET"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"zhsj", "Frame8", "text", u""_s, {}, {72, 24, 65, 25}, 14.25, false, false, u""_s},
        {"Command12", "Frame8", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame23", "", "frame", u"verify"_s, {}, {240, 288, 209, 61}, 10.5, false, false, u""_s},
        {"Command60", "Frame23", "button", u"SET"_s, {}, {8, 24, 49, 25}, 14.25, false, false, u""_s},
        {"usart_PS", "Frame23", "list", u""_s, {u"NONE"_s, u"ODD"_s, u"EVEN"_s}, {64, 24, 73, 22}, 10.5, false, false, u"修改后需要重启"_s},
        {"Command55", "Frame23", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame14", "", "frame", u"H Offset Value Setting"_s, {}, {464, 288, 209, 61}, 10.5, false, false, u"(-12.8-12.7)"_s},
        {"Command18", "Frame14", "button", u"SET"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"RH_OFFSET", "Frame14", "text", u""_s, {}, {72, 24, 57, 25}, 14.25, false, false, u"设置范围为(-12.8~12.7)"_s},
        {"Command19", "Frame14", "button", u"Read"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command17", "Frame14", "button", u"Reset"_s, {}, {156, 0, 52, 22}, 9, false, false, u""_s},
        {"Frame11", "", "frame", u"ID"_s, {}, {16, 360, 209, 61}, 10.5, false, false, u""_s},
        {"random_ID", "Frame11", "text", u""_s, {}, {7, 21, 113, 25}, 14.25, false, false, u"随机ID，会重复"_s},
        {"Command29", "Frame11", "button", u"Read"_s, {}, {135, 21, 57, 25}, 14.25, false, false, u""_s},
        {"Frame10", "", "frame", u"Real-time humidity(%RH)"_s, {}, {240, 360, 209, 61}, 10.5, false, false, u""_s},
        {"RH", "Frame10", "text", u""_s, {}, {7, 21, 113, 25}, 14.25, false, false, u""_s},
        {"Command9", "Frame10", "button", u"Read"_s, {}, {135, 21, 57, 25}, 14.25, false, false, u""_s},
        {"txtMonitor", "", "memo", u"This software does not support 43000 baud rate\r\n"_s, {}, {16, 429, 686, 107}, 9, false, false, u""_s},
        {"Command23", "", "button", u"CLR"_s, {}, {624, 424, 55, 22}, 14.25, false, false, u""_s},
        {"Command4", "", "button", u"停止"_s, {}, {648, 71, 57, 33}, 14.25, false, true, u""_s},
        {"Command5", "", "button", u"Command5"_s, {}, {664, 104, 41, 25}, 14.25, false, true, u""_s},
        {"Frame6", "", "frame", u"通信LED闪模式设置"_s, {}, {744, 192, 209, 61}, 10.5, false, true, u""_s},
        {"Command10", "Frame6", "button", u"设置"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"LEDMS", "Frame6", "editlist", u"请选择"_s, {u"关闭"_s, u"模式1"_s, u"模式2"_s}, {72, 24, 65, 20}, 9, false, false, u"模式1为收到数据就闪，模式2为收到正确数据才闪"_s},
        {"Command11", "Frame6", "button", u"读取"_s, {}, {144, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame12", "", "frame", u"自动发送协议"_s, {}, {744, 264, 209, 57}, 10.5, false, true, u""_s},
        {"Command25", "Frame12", "button", u"设置"_s, {}, {8, 24, 49, 25}, 14.25, false, false, u""_s},
        {"protocol", "Frame12", "editlist", u"请选择"_s, {u"协议1"_s, u"协议2"_s}, {64, 24, 81, 22}, 10.5, false, false, u"不支持43000"_s},
        {"Command28", "Frame12", "button", u"读取"_s, {}, {152, 24, 49, 25}, 14.25, false, false, u""_s},
        {"Frame4", "", "frame", u"自动发送功能"_s, {}, {744, 336, 209, 57}, 10.5, false, true, u""_s},
        {"Command32", "Frame4", "button", u"打开"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command31", "Frame4", "button", u"关闭"_s, {}, {72, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command30", "Frame4", "button", u"读取"_s, {}, {136, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Frame9", "", "frame", u"LED灯设置"_s, {}, {744, 400, 209, 57}, 10.5, false, true, u""_s},
        {"Command13", "Frame9", "button", u"打开"_s, {}, {8, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command14", "Frame9", "button", u"关闭"_s, {}, {72, 24, 57, 25}, 14.25, false, false, u""_s},
        {"Command15", "Frame9", "button", u"读取"_s, {}, {136, 24, 57, 25}, 14.25, false, false, u""_s},
        {"autosenden", "", "circle", u""_s, {}, {928, 368, 25, 25}, 14.25, false, true, u""_s},
        {"LEDEN", "", "circle", u""_s, {}, {928, 424, 25, 25}, 14.25, false, true, u""_s},
    };
    // clang-format on
    return table;
}

}  // namespace

namespace tvm::test {

// Every slot starts from a freshly built and loaded window, so the order in which test functions
// run does not matter. Each *_data slot feeds the slot of the same name without the suffix.
class TstMainForm : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls init() before every test function and before every data row. Each row therefore
    // sees the window exactly as it is at load, with the port closed and the monitor holding its
    // first line.
    void init() {
        rig_ = std::make_unique<WindowRig>(std::initializer_list<int>{1});
        // The tests read the state after Load, such as the filled ComboPort and the enabled flags.
        // Load has to run before any check.
        rig_->Load();
    }
    // Destroying the rig drops the window, together with its focus, event filters and monitor
    // text, so nothing carries over into the next row.
    void cleanup() { rig_.reset(); }

    // One row per table entry, tagged with the control's name.
    void controls_data();
    void controls();
    void formHoldsExactlyTheTableControls();
    void windowProperties();
    void monitorHasTheFocusFirst();
    void monitorKeepsItsLog_data();
    void monitorKeepsItsLog();
    void tabLeavesTheMonitor();
    void monitorKeepsItsLastLines();
    void textBoxesAreEditableAndAllButTheMonitorCentred();
    void aCaretRepaintsItsTextBoxAlone();
    void colours();
    void timers();
    void captionsFitTheirControls();
    void lettersDrawnInTheirFace_data();
    void lettersDrawnInTheirFace();

private:
    // findChild searches recursively by objectName and returns nullptr when nothing matches, so
    // callers check the result before use.
    QWidget* Control(const QString& name) const { return rig_->window->findChild<QWidget*>(name); }
    // Owns the window under test. It is empty between cleanup() and the next init().
    std::unique_ptr<WindowRig> rig_;
};

// The columns are declared in the same order as the << chain below. The control's name is no
// column; controls() reads it back from the row tag.
void TstMainForm::controls_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<double>("pt");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QString>("toolTip");
    for (const ControlRow& row : Table()) {
        // The name, parent and kind are plain ASCII char pointers, so fromLatin1 converts them
        // without loss.
        QTest::newRow(row.name) << QString::fromLatin1(row.parent) << QString::fromLatin1(row.kind)
                                << row.text << row.items << row.geometry << row.pt << row.bold
                                << row.hidden << row.toolTip;
    }
}

// First checks the properties every control shares, then the ones its kind adds.
void TstMainForm::controls() {
    QFETCH(QString, parent);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QFETCH(QRect, geometry);
    QFETCH(double, pt);
    QFETCH(bool, bold);
    QFETCH(bool, hidden);
    QFETCH(QString, toolTip);
    // The row tag is the objectName of the control under test.
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    QWidget* control = Control(name);
    // The name is printed on failure so a row whose control was not found is easy to spot.
    QVERIFY2(control != nullptr, qPrintable(name));

    // Every control lives under the window, so parentWidget() is not null here. An empty parent
    // stands for the window itself.
    QCOMPARE(control->parentWidget()->objectName(), parent.isEmpty() ? u"frmMain"_s : parent);
    QCOMPARE(control->geometry(), geometry);
    // An exact double comparison. For example, a control set to 14.25 pt fails if its font reports
    // 14.0.
    QCOMPARE(control->font().pointSizeF(), pt);
    QCOMPARE(control->font().bold(), bold);
    // The requested family is always SimSun, even when another face draws in its place. The
    // drawing face is checked in lettersDrawnInTheirFace.
    QCOMPARE(control->font().family(), u"SimSun"_s);
    // The window is not shown in this test, so isVisible() would be false for every control.
    // isHidden() instead tells apart the controls that were hidden on purpose.
    QCOMPARE(control->isHidden(), hidden);
    QCOMPARE(control->toolTip(), toolTip);
    // At load the port is closed: Close is the only control that cannot be pressed.
    QCOMPARE(control->isEnabled(), name != u"cmdClosePort"_s);

    // Checks the caption that each kind keeps in its own property.
    if (kind == u"label"_s) {
        auto* label = qobject_cast<QLabel*>(control);
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), text);
    } else if (kind == u"frame"_s) {
        auto* frame = qobject_cast<QGroupBox*>(control);
        QVERIFY(frame != nullptr);
        QCOMPARE(frame->title(), text);
    } else if (kind == u"button"_s) {
        auto* button = qobject_cast<QPushButton*>(control);
        QVERIFY(button != nullptr);
        // The button's text must match the caption in the table exactly.
        QCOMPARE(button->text(), text);
        // Captions wrap as a command button's do.
        QVERIFY(qobject_cast<CaptionButton*>(control) != nullptr);
    } else if (kind == u"list"_s || kind == u"editlist"_s) {
        auto* list = qobject_cast<QComboBox*>(control);
        QVERIFY(list != nullptr);
        // "editlist" rows must be editable and "list" rows must not; this is the only difference
        // between the two kinds.
        QCOMPARE(list->isEditable(), kind == u"editlist"_s);
        QStringList actual;
        // Collects the items in display order so that order and repeats are compared too.
        for (int i = 0; i < list->count(); ++i) {
            actual.append(list->itemText(i));
        }
        QCOMPARE(actual, items);
        if (list->isEditable()) {
            // An editable list starts with no item chosen (index −1) and shows its prompt text in
            // its edit part instead.
            QCOMPARE(list->currentIndex(), -1);
            QCOMPARE(list->currentText(), text);
        }
    } else if (kind == u"text"_s) {
        auto* box = qobject_cast<QLineEdit*>(control);
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), text);
    } else if (kind == u"memo"_s) {
        auto* memo = qobject_cast<QPlainTextEdit*>(control);
        QVERIFY(memo != nullptr);
        // Read through MonitorText so the expected value can carry the CRLF line end the window
        // adds to each line.
        QCOMPARE(rig_->window->MonitorText(), text);
        // Long lines wrap at the widget's width, so no horizontal bar is needed. A vertical bar
        // must stay possible for scrolling back through the log.
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(memo->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff);
    } else if (kind == u"circle"_s) {
        QVERIFY(qobject_cast<FilledCircle*>(control) != nullptr);
    } else {
        // Reached only when a table row names a kind that no branch handles.
        QFAIL("unknown kind in the table");
    }
}

// Compares sets, so a control missing from the form and an extra control on it both fail. A name
// that appears twice in the table would count once.
void TstMainForm::formHoldsExactlyTheTableControls() {
    QSet<QString> expected;
    for (const ControlRow& row : Table()) {
        expected.insert(QString::fromLatin1(row.name));
    }
    // The form's own controls are the window's children and the frames' children.
    QSet<QString> actual;
    // findChildren is recursive and also returns helper widgets such as a combo box's own line
    // edit and the memo's viewport and scroll bars.
    for (QWidget* widget : rig_->window->findChildren<QWidget*>()) {
        QWidget* parent = widget->parentWidget();
        // Only direct children of the window or of a group box count. That keeps the combo boxes'
        // edit parts and the memo's internals out of the set.
        if (parent == rig_->window.get() || qobject_cast<QGroupBox*>(parent) != nullptr) {
            actual.insert(widget->objectName());
        }
    }
    // On a mismatch, QtTest prints both sets, which shows the extra or missing names.
    QCOMPARE(actual, expected);
}

// Checks the title, fixed size, title-bar buttons, icon, screen position and font of the window
// itself.
void TstMainForm::windowProperties() {
    frmMain& window = *rig_->window;
    QCOMPARE(window.windowTitle(), u"TVM84-H Debugging Software WWW.EXAMPLE.COM V1.0"_s);
    // Fixed client area, title bar with a close box only.
    QCOMPARE(window.size(), QSize(711, 546));
    QCOMPARE(window.minimumSize(), QSize(711, 546));
    QCOMPARE(window.maximumSize(), QSize(711, 546));
    // Without CustomizeWindowHint the platform adds its default decorations. With it, only the
    // hints tested below decide which title-bar buttons appear.
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!window.windowIcon().isNull());
    // Centred on the screen it opens on.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(qAbs(window.geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(window.geometry().center().y() - screen.center().y()) <= 1);
    // The window font.
    QCOMPARE(window.font().family(), u"SimSun"_s);
    // Matches the 14.25 pt that most buttons and text boxes in the table carry.
    QCOMPARE(window.font().pointSizeF(), 14.25);
}

// Focus is only assigned once the window is shown and active, hence the wait before checking
// focusWidget().
void TstMainForm::monitorHasTheFocusFirst() {
    frmMain& window = *rig_->window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(QApplication::focusWidget(), rig_->window->ui().txtMonitor);
    // The focus chain starts at the monitor.
    QWidget* first = window.nextInFocusChain();
    while (!(first->focusPolicy() & Qt::TabFocus)) {
        first = first->nextInFocusChain();
    }
    QCOMPARE(first, rig_->window->ui().txtMonitor);
}

// Each row pairs an optional CLR press with the key pressed 25 times. Ctrl+Shift+Z is the redo
// shortcut.
void TstMainForm::monitorKeepsItsLog_data() {
    QTest::addColumn<bool>("cleared");  // CLR pressed before the lines came
    QTest::addColumn<QKeyCombination>("key");
    QTest::newRow("undo") << false << QKeyCombination(Qt::ControlModifier, Qt::Key_Z);
    QTest::newRow("undo after CLR") << true << QKeyCombination(Qt::ControlModifier, Qt::Key_Z);
    QTest::newRow("redo") << false
                          << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z);
}

// Logged lines, and the operator's own typing between them, stay as they are: the monitor
// keeps no undo history at all.
void TstMainForm::monitorKeepsItsLog() {
    // Checks both that the text is unchanged and that the document reports no undo or redo
    // history.
    QFETCH(bool, cleared);
    QFETCH(QKeyCombination, key);
    frmMain& window = *rig_->window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    if (cleared) {
        // One row clears first, so the rule must also hold after CLR has replaced the monitor's
        // text.
        QTest::mouseClick(window.ui().Command23, Qt::LeftButton);
    }
    QPlainTextEdit* monitor = window.ui().txtMonitor;
    // Gives the monitor focus so that the typed text and the shortcut keys reach it.
    monitor->setFocus();
    // 20 logged lines, 4 typed characters and 1 more logged line give at most 25 separate steps.
    // 25 presses would undo all of them, if each had been recorded.
    for (int i = 0; i < 20; ++i) {
        window.AddMonitorLine(u"sending:01 03 00 00 00 01 84 0A"_s);
    }
    // The caret stays at the end after the logged lines, so the typing lands right after the last
    // CRLF.
    QTest::keyClicks(monitor, u"note"_s);
    window.AddMonitorLine(u"receive: 01 03 02 00 EB F9 CB"_s);
    const QString logged = window.MonitorText();
    // Shows that the next logged line follows the typed "note" directly, with no line break added
    // before it.
    QVERIFY(logged.contains(u"84 0A\r\nnotereceive: 01 03 02 00 EB F9 CB\r\n"_s));
    for (int i = 0; i < 25; ++i) {
        QTest::keyClick(monitor, key.key(), key.keyboardModifiers());
    }
    QCOMPARE(window.MonitorText(), logged);
    // Zero steps in both directions proves that no history is kept at all, not merely that the
    // shortcuts do nothing.
    QCOMPARE(monitor->document()->availableUndoSteps(), 0);
    QCOMPARE(monitor->document()->availableRedoSteps(), 0);
}

// Tab moves on from the monitor to the next control, Shift+Tab comes back; neither types.
void TstMainForm::tabLeavesTheMonitor() {
    // A plain-text edit would otherwise take Tab as a character. The last check makes sure no tab
    // reached the log.
    frmMain& window = *rig_->window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QPlainTextEdit* monitor = window.ui().txtMonitor;
    QCOMPARE(QApplication::focusWidget(), monitor);
    const QString before = window.MonitorText();
    QTest::keyClick(monitor, Qt::Key_Tab);
    // ComboPort comes right after the monitor in the tab order.
    QCOMPARE(QApplication::focusWidget(), window.ui().ComboPort);
    // QtTest delivers Shift+Tab as Key_Backtab with Shift held, as a real keyboard does.
    QTest::keyClick(window.ui().ComboPort, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), monitor);
    QCOMPARE(window.MonitorText(), before);
    QVERIFY(!window.MonitorText().contains(u'\t'));
}

// Past kMonitorLines the oldest lines go; the top line counts them and keeps counting.
void TstMainForm::monitorKeepsItsLastLines() {
    // Counts dropped lines across overflow, across an added text that holds two lines, and again
    // from zero after CLR.
    frmMain& window = *rig_->window;
    QTest::mouseClick(window.ui().Command23, Qt::LeftButton);  // the monitor holds " "
    const int limit = frmMain::kMonitorLines;
    for (int i = 1; i <= limit + 5; ++i) {
        window.AddMonitorLine(u"line %1"_s.arg(i));
    }
    // " line 1" and lines 2 to 5 went.
    QStringList lines = window.MonitorText().split(u"\r\n"_s);
    // limit + 2 parts: the counter line, the limit kept lines (6 to limit + 5), and the empty
    // string after the final CRLF.
    QCOMPARE(lines.size(), limit + 2);
    QCOMPARE(lines[0], u"… 5 earlier lines dropped"_s);
    QCOMPARE(lines[1], u"line 6"_s);
    QVERIFY(window.MonitorText().endsWith(u"line %1\r\n"_s.arg(limit + 5)));
    // characterCount() includes the document's closing paragraph separator. A count of N therefore
    // puts the end of the text at position N − 1, which is where the caret must sit.
    QCOMPARE(window.ui().txtMonitor->textCursor().position(),
             window.ui().txtMonitor->document()->characterCount() - 1);

    window.AddMonitorLine(u"two\r\nlines"_s);
    lines = window.MonitorText().split(u"\r\n"_s);
    QCOMPARE(lines.size(), limit + 2);
    QCOMPARE(lines[0], u"… 7 earlier lines dropped"_s);
    QCOMPARE(lines[1], u"line 8"_s);
    QCOMPARE(lines[limit], u"lines"_s);

    // Cleared, the monitor starts counting afresh.
    QTest::mouseClick(window.ui().Command23, Qt::LeftButton);
    // Exactly limit lines after CLR fill the monitor without dropping any, so it still starts with
    // the space-prefixed " again 1".
    for (int i = 1; i <= limit; ++i) {
        window.AddMonitorLine(u"again %1"_s.arg(i));
    }
    QVERIFY(window.MonitorText().startsWith(u" again 1\r\n"_s));
    // One more line drops " again 1". The counter reads 1 and uses the singular "line".
    window.AddMonitorLine(u"one more"_s);
    QVERIFY(window.MonitorText().startsWith(u"… 1 earlier line dropped\r\nagain 2\r\n"_s));
}

// Nine free-standing boxes are expected: Slaveaddr, CH1, just1, fhGPRSaddr, SNEDTIME, zhsj,
// RH_OFFSET, random_ID and RH. The edit parts of LEDMS and protocol are skipped.
void TstMainForm::textBoxesAreEditableAndAllButTheMonitorCentred() {
    const QList<QLineEdit*> boxes = rig_->window->findChildren<QLineEdit*>();
    int fields = 0;
    for (QLineEdit* box : boxes) {
        if (qobject_cast<QComboBox*>(box->parentWidget()) != nullptr) {
            continue;  // an editable list's own edit part
        }
        ++fields;
        // The failing box is named in the message.
        QVERIFY2(!box->isReadOnly(), qPrintable(box->objectName()));
        QVERIFY2(box->alignment().testFlag(Qt::AlignHCenter), qPrintable(box->objectName()));
    }
    QCOMPARE(fields, 9);
    QPlainTextEdit* monitor = rig_->window->ui().txtMonitor;
    // The monitor accepts typing, as monitorKeepsItsLog relies on, and keeps the default left
    // alignment.
    QVERIFY(!monitor->isReadOnly());
    QVERIFY(!monitor->document()->defaultTextOption().alignment().testFlag(Qt::AlignHCenter));
}

// Counts the paint events its widgets receive.
class PaintCounter : public QObject {
public:
    // Records the name of each watched object that receives a Paint event. Returning false lets
    // the event go on, so painting itself is unaffected.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted.append(watched->objectName());
        }
        return false;
    }
    // Names in the order they arrive, repeats included, so an extra repaint shows up as well.
    QStringList painted;
};

// The caret of a focused text box blinks twice a second. Each blink repaints the box, and
// only the box: not the frame and the window behind it (which costs more than the box).
// The boxes look the same as when the frame is painted beneath them.
void TstMainForm::aCaretRepaintsItsTextBoxAlone() {
    // Uses repaint() on the caret rectangle to stand in for one blink, then compares screenshots.
    frmMain& window = *rig_->window;
    window.show();
    // Exposure is enough here: painting only needs the window on screen, not active.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<QLineEdit*> boxes;
    for (QLineEdit* box : window.findChildren<QLineEdit*>()) {
        // Only visible, free-standing boxes count. The count of 9 matches the set checked in
        // textBoxesAreEditableAndAllButTheMonitorCentred.
        if (qobject_cast<QComboBox*>(box->parentWidget()) == nullptr && box->isVisible()) {
            boxes.append(box);
        }
    }
    QCOMPARE(boxes.size(), 9);
    PaintCounter counter;
    // Filters the window and every descendant, so any paint that spills onto the frame or the
    // window is seen.
    window.installEventFilter(&counter);
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        widget->installEventFilter(&counter);
    }
    for (QLineEdit* box : boxes) {
        box->setFocus();
        // Drains the repaints caused by the focus change before clearing the record, so they are
        // not blamed on the blink.
        QCoreApplication::processEvents();  // the focus change's own repaints
        counter.painted.clear();
        // What a blink repaints: the caret.
        box->repaint(box->inputMethodQuery(Qt::ImCursorRectangle).toRect());
        QCOMPARE(counter.painted, QStringList{box->objectName()});
    }
    // The filters on the children go away when the counter is destroyed at the end of the
    // function.
    window.removeEventFilter(&counter);

    // A reference picture with every box filling its own background.
    const QImage own = window.grab().toImage();
    for (QLineEdit* box : boxes) {
        // With the fill turned off, whatever lies beneath shows through. Equal pictures prove that
        // the fill looks the same as what is behind it.
        box->setAutoFillBackground(false);
    }
    QCOMPARE(window.grab().toImage(), own);
}

// The title is drawn in pure blue through its foreground role and centred. Both circles take their
// border colour from the window's background.
void TstMainForm::colours() {
    Ui::frmMain& ui = rig_->window->ui();
    QCOMPARE(ui.Label5->palette().color(ui.Label5->foregroundRole()), QColor(0, 0, 255));
    QCOMPARE(ui.Label5->alignment(), Qt::AlignCenter);
    const QPalette palette = rig_->window->palette();
    // autosenden is filled with a fixed dark grey. LEDEN is filled with the palette's ButtonText
    // colour.
    QCOMPARE(ui.autosenden->FillColor(), QColor(64, 64, 64));
    QCOMPARE(ui.autosenden->BorderColor(), palette.color(QPalette::Window));
    QCOMPARE(ui.LEDEN->FillColor(), palette.color(QPalette::ButtonText));
    QCOMPARE(ui.LEDEN->BorderColor(), palette.color(QPalette::Window));
}

// Both timers exist from load on but are stopped: Timer1Timer runs every 300 ms and the poll timer
// every 50 ms.
void TstMainForm::timers() {
    frmMain& window = *rig_->window;
    QCOMPARE(window.Timer1Timer()->Interval(), 300);
    QVERIFY(!window.Timer1Timer()->Enabled());
    // The poll timer belongs to the connection from load on, stopped while the port is shut.
    QCOMPARE(window.Comm()->PollTimer(), window.PollTimer());
    QCOMPARE(window.PollTimer()->Interval(), 50);
    QVERIFY(!window.PollTimer()->Enabled());
}

// In the font actually drawn (SimSun, or the Song face standing in for it), every caption
// the operator can see fits: a button's inside its bevel, wrapped where needed, the others
// within their control's width. Frame captions may pass under a button placed on the
// frame's top edge. (Hidden controls are out of sight: "Command5" never fits its 41 px.)
void TstMainForm::captionsFitTheirControls() {
    const QFontInfo drawn(SongFont(9));
    if (drawn.family() != u"SimSun"_s && !SongFallbacks().contains(drawn.family())) {
        QSKIP("neither SimSun nor a stand-in Song face is installed (scripts/deps.sh)");
    }
    // isVisibleTo works without showing the window. It skips buttons that are hidden themselves
    // and those inside hidden frames.
    for (CaptionButton* button : rig_->window->findChildren<CaptionButton*>()) {
        if (!button->isVisibleTo(rig_->window.get())) {
            continue;
        }
        // The caption's drawn bounds, after any wrapping, must lie inside the area the button
        // leaves for its caption.
        QVERIFY2(QRectF(button->CaptionRect()).contains(button->CaptionBounds()),
                 qPrintable(button->objectName()));
    }
    for (QGroupBox* frame : rig_->window->findChildren<QGroupBox*>()) {
        if (!frame->isVisibleTo(rig_->window.get())) {
            continue;
        }
        const int width = QFontMetrics(frame->font()).horizontalAdvance(frame->title());
        // The title plus 16 px must fit the frame's width. For Frame3, at 209 px wide, the title
        // may take at most 193 px.
        QVERIFY2(width + 16 <= frame->width(), qPrintable(frame->objectName()));
    }
    QLabel* title = rig_->window->ui().Label5;
    // Both the width of the text and the height of a line must fit the label.
    QVERIFY(QFontMetrics(title->font()).horizontalAdvance(title->text()) <= title->width());
    QVERIFY(QFontMetrics(title->font()).height() <= title->height());
    for (QComboBox* list : rig_->window->findChildren<QComboBox*>()) {
        if (!list->isVisibleTo(rig_->window.get())) {
            continue;
        }
        const QFontMetrics metrics(list->font());
        // Each item must fit in the width minus 20 px. For Combt, at 81 px, "115200" must fit in
        // 61 px.
        for (int i = 0; i < list->count(); ++i) {
            // Room left of the drop-down arrow.
            QVERIFY2(metrics.horizontalAdvance(list->itemText(i)) <= list->width() - 20,
                     qPrintable(list->objectName() + u' ' + list->itemText(i)));
        }
    }
}

// Where a stand-in face draws for SimSun, the Latin serif draws the Latin letters, digits and
// punctuation (its "l" is no "1") and the Song face the Chinese, in each control's own font.
void TstMainForm::lettersDrawnInTheirFace_data() {
    // Each row names a control and a sample of its text, and says whether the Latin serif or the
    // Song face must draw it.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("latin");  // else the Song face
    QTest::newRow("l in a frame title") << u"Frame3"_s << u"Real-time"_s << true;
    QTest::newRow("l in a wrapped button") << u"Command38"_s << u"Restart module"_s << true;
    QTest::newRow("l and digits in a label") << u"Label5"_s << u"TVM84-H Debugging"_s << true;
    QTest::newRow("punctuation") << u"Frame3"_s << u"(%)"_s << true;
    QTest::newRow("digits in a list") << u"Combt"_s << u"115200"_s << true;
    QTest::newRow("Chinese frame title") << u"Frame1"_s << u"通迅口"_s << false;
    QTest::newRow("degree Celsius sign") << u"Frame3"_s << u"℃"_s << false;
}

void TstMainForm::lettersDrawnInTheirFace() {
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(bool, latin);
    if (SongLatinFace().isEmpty()) {
        QSKIP("SimSun itself draws, or no stand-in Latin serif is installed (scripts/deps.sh)");
    }
    QWidget* widget = Control(control);
    QVERIFY(widget != nullptr);
    // The control still asks for SimSun; the face used in its place is chosen during font
    // matching.
    QCOMPARE(widget->font().family(), u"SimSun"_s);
    // Without setLineWidth, the one line created holds the whole sample, so glyphRuns() covers
    // every character.
    QTextLayout layout(text, widget->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // The Song face is taken as the second entry of SongFallbacks(), which therefore must hold at
    // least two entries.
    const QString expected = latin ? SongLatinFace() : SongFallbacks().at(1);
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // Without this check, an empty layout would pass the loop below with nothing checked.
    QVERIFY(!runs.isEmpty());
    for (const QGlyphRun& run : runs) {
        // Family names are compared without regard to case, so a raw font reporting the same name
        // in different case still passes. Every run must use the expected face, so one character
        // drawn by the wrong face fails the row.
        QVERIFY2(run.rawFont().familyName().compare(expected, Qt::CaseInsensitive) == 0,
                 qPrintable(run.rawFont().familyName()));
    }
}

}  // namespace tvm::test

// QTEST_MAIN builds the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(tvm::test::TstMainForm)
#include "tst_main_form.moc"
