// What the console window needs from outside: the serial library, the time base, message
// boxes, the settings store and the URL opener. Production wiring lives in the app; tests
// pass fakes. Every pointer must outlive the window.
#ifndef TVM_CONSOLE_CONSOLE_SERVICES_H
#define TVM_CONSOLE_CONSOLE_SERVICES_H

#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace tvm {

class PComm;
class Clock;
class MessageBoxes;

struct ConsoleServices {
    PComm* lib = nullptr;
    Clock* clock = nullptr;
    MessageBoxes* messages = nullptr;
    // Opens the per-user settings store (application name = program file's base name).
    std::function<std::unique_ptr<QSettings>()> openSettings;
    // Title of the message boxes that carry "the application's title".
    QString appTitle;
    // Hands a resolved address to the desktop; empty: QDesktopServices::openUrl.
    std::function<void(const QUrl&)> openUrl;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_CONSOLE_SERVICES_H
