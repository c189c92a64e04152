// The loaded main window of window_rig.h (fake serial library, virtual time) with the
// means to press its buttons, see what went out on port 1 and answer as the module.
#ifndef TVM_TESTS_COMMANDS_CONSOLE_RIG_H
#define TVM_TESTS_COMMANDS_CONSOLE_RIG_H

#include "byte_text.h"
#include "filled_circle.h"
#include "frame_codec.h"
#include "ui_frm_main.h"
#include "window_rig.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QString>
#include <QtTest>

#include <cstdint>

namespace tvm::test {

class ConsoleRig : public WindowRig {
public:
    static constexpr int kPort = 1;

    ConsoleRig() : WindowRig({kPort}) {
        Load();
        boxes.shown.clear();
    }

    bool Open() {
        window->Comm()->OpenComm(kPort, 9600, 0, 0);
        return window->Comm()->PortOpen();
    }

    // Presses the named button as a click of the left mouse button would.
    void Press(const char* name) {
        auto* button = window->findChild<QAbstractButton*>(QLatin1String(name));
        QVERIFY2(button != nullptr, name);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Bytes written to the port since the last call.
    ByteBuffer TakeWritten() {
        ByteBuffer out;
        out.swap(lib.port(kPort).written);
        return out;
    }

    // The device answers with bytes; time runs on until the reply cycle has had its turn.
    void Answer(const ByteBuffer& bytes, std::uint32_t thenMs = 1000) {
        lib.QueueRead(kPort, bytes);
        clock.Advance(thenMs);
    }

    QString Monitor() const { return window->MonitorText(); }
};

// What a field shows, as comparable text.
inline QString Shown(const QWidget* field) {
    if (const auto* box = qobject_cast<const QLineEdit*>(field)) {
        return box->text();
    }
    if (const auto* list = qobject_cast<const QComboBox*>(field)) {
        return QStringLiteral("item %1").arg(list->currentIndex());
    }
    if (const auto* circle = qobject_cast<const FilledCircle*>(field)) {
        return QStringLiteral("colour %1").arg(circle->FillColor().name());
    }
    return {};
}

}  // namespace tvm::test

#endif  // TVM_TESTS_COMMANDS_CONSOLE_RIG_H
