// The main window's menu, which leaves the form as it is: a context menu on the window's
// background, on its frames and on the monitor (after the monitor's own edit entries), and the
// same entries as shortcuts of the window.
//
//   Trend…              Ctrl+T  opens the trend window (or brings it to the front)
//   Search for module   Ctrl+F  clicks the hidden Command1: the automatic search with its
//                               monitor texts. Enabled exactly when Command1 is: not while the
//                               port is open, not while a search runs.
//   Save monitor log…   Ctrl+S  writes the monitor's text as it stands, UTF-8, with the
//                               platform's line ends: its last frmMain::kMonitorLines lines
//                               under the line that counts the dropped ones, as its tool tip
//                               says; a failure says why, the monitor keeps its lines
//   Times in monitor            check entry, off until switched on: each new monitor line then
//                               starts with the local time "hh:mm:ss.zzz ". Stored as "1" or
//                               "0" under Console/MonitorTimes in the window's settings store.
//
// The menu owns the trend window and its reader; the trend window closes with the main window.
// It adds no widget to the form: context menus are built when asked for and have no parent.
#ifndef TVM_CONSOLE_WINDOW_MENU_H
#define TVM_CONSOLE_WINDOW_MENU_H

#include "console_services.h"
#include "save_file.h"

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace tvm {

class frmMain;
class WindowTrendReader;
namespace trend {
class TrendWindow;
}

class WindowMenu : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kMonitorTimesKey = "Console/MonitorTimes";

    // Reads the stored "Times in monitor" and hooks itself into window.
    WindowMenu(frmMain& window, const ConsoleServices& services);
    ~WindowMenu() override;
    WindowMenu(const WindowMenu&) = delete;
    WindowMenu& operator=(const WindowMenu&) = delete;

    QAction* TrendAction() const { return trend_; }
    QAction* SearchAction() const { return search_; }
    QAction* SaveLogAction() const { return saveLog_; }
    QAction* TimesAction() const { return times_; }

    // The context menu for target, a widget of the window; for the monitor its own edit entries
    // come first. The caller shows and deletes it.
    std::unique_ptr<QMenu> MenuFor(QWidget* target);

    // Opens the trend window, or brings it to the front.
    void OpenTrend();
    // nullptr until first opened.
    trend::TrendWindow* Trend() const { return trendWindow_.get(); }

    // Writes the monitor's text to path; on failure shows why and returns false.
    bool SaveMonitorLog(const QString& path);
    // "The monitor keeps its last 10000 lines": the save entry's tool tip, and what a failed
    // save reminds the operator of.
    static QString MonitorHoldsText();
    // Where the log would go: the last folder used, "tvm84h-monitor-<date>_<time>.txt".
    QString SuggestedLogPath() const;

    bool MonitorTimes() const;
    void SetMonitorTimes(bool on);

    // Test seams: the save dialog and the local clock.
    void SetFileChooser(SaveFileChooser chooser) { chooser_ = std::move(chooser); }
    void SetNow(std::function<QDateTime()> now) { now_ = std::move(now); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowMenu(QWidget* target, const QPoint& pos);
    void SaveLog_Triggered();
    void Search_Triggered();
    void UpdateSearchEnabled();

    frmMain& window_;
    ConsoleServices services_;
    QAction* trend_ = nullptr;
    QAction* search_ = nullptr;
    QAction* saveLog_ = nullptr;
    QAction* times_ = nullptr;
    SaveFileChooser chooser_ = ChooseWithDialog;
    std::function<QDateTime()> now_ = [] { return QDateTime::currentDateTime(); };
    QString lastDir_;
    std::unique_ptr<WindowTrendReader> reader_;
    std::unique_ptr<trend::TrendWindow> trendWindow_;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_WINDOW_MENU_H
