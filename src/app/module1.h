// Program start: the splash first, then the main window it hands over to.
#ifndef TVM_APP_MODULE1_H
#define TVM_APP_MODULE1_H

#include "console_services.h"

#include <QSettings>
#include <QString>

#include <memory>

namespace tvm {

class frmMain;
class frmSplash;

class Module1 {
public:
    // True from Main until the main window is shown; the splash's timer follows it
    // whenever the splash becomes the active window.
    static inline bool AllowSplashTimer = false;

    // services (and everything it points to) must outlive this object.
    explicit Module1(const ConsoleServices& services);
    ~Module1();
    Module1(const Module1&) = delete;
    Module1& operator=(const Module1&) = delete;

    // The name the settings store is addressed by: the program file's name without its
    // directory and extension ("/opt/tvm/tvm84h-console" and "C:/tvm/tvm84h-console.exe" give
    // "tvm84h-console").
    static QString ProgramName(const QString& programFile);
    // The per-user settings store of that name (Linux: ~/.config/<name>/<name>.conf).
    static std::unique_ptr<QSettings> OpenUserSettings(const QString& programName);

    // Sets AllowSplashTimer and shows the splash, not modal; returns at once.
    void Main();

    // Loads the main window (first call only) and shows it, not modal.
    void ShowMainWindow();

    frmSplash* Splash() const { return splash_.get(); }
    frmMain* MainWindow() const { return main_.get(); }
    // How often ShowMainWindow has run.
    int MainWindowShows() const { return mainShows_; }

private:
    ConsoleServices services_;
    std::unique_ptr<frmSplash> splash_;
    std::unique_ptr<frmMain> main_;
    int mainShows_ = 0;
};

}  // namespace tvm

#endif  // TVM_APP_MODULE1_H
