// The main window on the recording serial library, virtual time, recording message boxes
// and a settings file in a temporary directory. Stored values can be placed before the
// window loads. Nothing touches the user's settings or a real port.
#ifndef TVM_TESTS_CONSOLE_WINDOW_RIG_H
#define TVM_TESTS_CONSOLE_WINDOW_RIG_H

#include "clock.h"
#include "console_services.h"
#include "fake_pcomm.h"
#include "frm_main.h"
#include "message_boxes.h"

#include <QList>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>

namespace tvm::test {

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
    QList<Box> shown;
    std::function<void()> onShow;  // runs while the "box" is open
};

class WindowRig {
public:
    explicit WindowRig(std::initializer_list<int> openablePorts = {1}) {
        lib.SetOpenable(openablePorts);
        services.lib = &lib;
        services.clock = &clock;
        services.messages = &boxes;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        services.openSettings = [file] {
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        services.appTitle = QStringLiteral("tvm84h-console");
    }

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

    FakePComm lib;
    VirtualClock clock;
    RecordingMessageBoxes boxes;
    QTemporaryDir dir;
    ConsoleServices services;
    std::unique_ptr<frmMain> window;  // last: goes before the objects it uses
};

}  // namespace tvm::test

#endif  // TVM_TESTS_CONSOLE_WINDOW_RIG_H
