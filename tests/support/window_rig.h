// The main window on stand-ins: recording message boxes, a settings file in a temporary
// directory and the application title, with the serial library and time base of the rig:
//   WindowRig     the recording fake serial library and virtual time (this header);
//   PtyWindowRig  the Qt serial layer and real timers (pty_window_rig.h).
// Stored values can be placed before the window loads. Nothing touches the user's settings;
// a WindowRig touches no real port.
#ifndef TVM_TESTS_SUPPORT_WINDOW_RIG_H
#define TVM_TESTS_SUPPORT_WINDOW_RIG_H

#include "clock.h"
#include "console_services.h"
#include "fake_pcomm.h"
#include "frm_main.h"
#include "message_boxes.h"
#include "virtual_clock.h"

#include <QList>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>

namespace tvm::test {

inline const QString kAppTitle = QStringLiteral("tvm84h-console");

// Every box the window shows, in order; Show returns at once (after onShow).
class RecordingMessageBoxes final : public MessageBoxes {
public:
    struct Box {
        QPointer<QWidget> owner;
        QString text;
        QString title;
        MsgIcon icon;
    };
    void Show(QWidget* owner, const QString& text, const QString& title, MsgIcon icon) override {
        shown.append({owner, text, title, icon});
        if (onShow) {
            onShow();
        }
    }
    // The texts of the boxes shown, in order.
    QStringList Texts() const {
        QStringList texts;
        for (const Box& box : shown) {
            texts.append(box.text);
        }
        return texts;
    }
    QList<Box> shown;
    std::function<void()> onShow;  // runs while the "box" is open
};

// What every rig holds besides the serial library and the clock, which a rig takes from a
// base class listed before this one, so that they outlive the window.
class WindowRigBase {
public:
    // Writes Config/key in the store (before Load, to be read by it).
    void Store(const QString& key, const QVariant& value) {
        services.openSettings()->setValue(QStringLiteral("Config/") + key, value);
    }
    // Config/key as the store holds it; an invalid QVariant when missing.
    QVariant Stored(const QString& key) {
        return services.openSettings()->value(QStringLiteral("Config/") + key);
    }

    // Builds the window, which runs its load steps.
    frmMain& Load() {
        window = std::make_unique<frmMain>(services);
        return *window;
    }
    Ui::frmMain& ui() { return window->ui(); }

    RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    ConsoleServices services;
    std::unique_ptr<frmMain> window;  // last: goes before the objects it uses

protected:
    WindowRigBase(PComm& lib, Clock& clock) {
        services.lib = &lib;
        services.clock = &clock;
        services.messages = &boxes;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        services.openSettings = [file] {
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        services.appTitle = kAppTitle;
    }
    ~WindowRigBase() = default;
};

namespace detail {
struct FakeLine {
    FakePComm lib;
    VirtualClock clock;
};
}  // namespace detail

// The window on the recording fake serial library and virtual time; the ports given are
// openable.
class WindowRig : public detail::FakeLine, public WindowRigBase {
public:
    explicit WindowRig(std::initializer_list<int> openablePorts = {1}) : WindowRigBase(lib, clock) {
        lib.SetOpenable(openablePorts);
    }
};

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_WINDOW_RIG_H
