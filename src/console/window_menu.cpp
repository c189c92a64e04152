#include "window_menu.h"

#include "frm_main.h"
#include "message_boxes.h"
#include "trend_window.h"
#include "ui_frm_main.h"
#include "window_trend_reader.h"

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>

namespace tvm {

WindowMenu::WindowMenu(frmMain& window, const ConsoleServices& services)
    : window_(window), services_(services) {
    trend_ = new QAction(QStringLiteral("Trend…"), this);
    trend_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    search_ = new QAction(QStringLiteral("Search for module"), this);
    search_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    search_->setToolTip(window_.ui().Command1->toolTip());
    saveLog_ = new QAction(QStringLiteral("Save monitor log…"), this);
    saveLog_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    saveLog_->setToolTip(MonitorHoldsText());
    times_ = new QAction(QStringLiteral("Times in monitor"), this);
    times_->setCheckable(true);
    for (QAction* action : {trend_, search_, saveLog_, times_}) {
        action->setShortcutContext(Qt::WindowShortcut);
        window_.addAction(action);
    }
    connect(trend_, &QAction::triggered, this, &WindowMenu::OpenTrend);
    connect(search_, &QAction::triggered, this, &WindowMenu::Search_Triggered);
    connect(saveLog_, &QAction::triggered, this, &WindowMenu::SaveLog_Triggered);
    connect(times_, &QAction::toggled, this, &WindowMenu::SetMonitorTimes);

    // The background, every frame (and through them the controls that have no menu of their
    // own) and the monitor.
    Ui::frmMain& ui = window_.ui();
    QList<QWidget*> targets{&window_};
    for (QGroupBox* frame : window_.findChildren<QGroupBox*>()) {
        targets.append(frame);
    }
    targets.append(ui.txtMonitor);
    for (QWidget* target : targets) {
        target->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(target, &QWidget::customContextMenuRequested, this,
                [this, target](const QPoint& pos) { ShowMenu(target, pos); });
    }

    ui.Command1->installEventFilter(this);
    window_.installEventFilter(this);
    UpdateSearchEnabled();

    bool stored = false;
    if (services_.openSettings) {
        if (const std::unique_ptr<QSettings> settings = services_.openSettings()) {
            stored =
                settings->value(QLatin1String(kMonitorTimesKey)).toString() == QLatin1String("1");
        }
    }
    {
        const QSignalBlocker quiet(times_);
        times_->setChecked(stored);
    }
    if (stored) {
        SetMonitorTimes(true);
    }

    lastDir_ = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (lastDir_.isEmpty() || !QDir(lastDir_).exists()) {
        lastDir_ = QDir::homePath();
    }
}

WindowMenu::~WindowMenu() {
    // The trend window goes before its reader, which goes before the main window's controls.
    trendWindow_.reset();
    reader_.reset();
}

std::unique_ptr<QMenu> WindowMenu::MenuFor(QWidget* target) {
    UpdateSearchEnabled();
    std::unique_ptr<QMenu> menu;
    if (target == window_.ui().txtMonitor) {
        // Without a parent: the menu is no control of the form.
        menu.reset(window_.ui().txtMonitor->createStandardContextMenu());
        menu->setParent(nullptr, menu->windowFlags());
        menu->addSeparator();
    } else {
        menu = std::make_unique<QMenu>();
    }
    menu->addAction(trend_);
    menu->addAction(search_);
    menu->addAction(saveLog_);
    menu->addSeparator();
    menu->addAction(times_);
    return menu;
}

void WindowMenu::ShowMenu(QWidget* target, const QPoint& pos) {
    const std::unique_ptr<QMenu> menu = MenuFor(target);
    // A scroll area reports the position in its viewport.
    const auto* area = qobject_cast<QAbstractScrollArea*>(target);
    menu->exec((area != nullptr ? area->viewport() : target)->mapToGlobal(pos));
}

bool WindowMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.ui().Command1 && event->type() == QEvent::EnabledChange) {
        UpdateSearchEnabled();
    } else if (watched == &window_ && event->type() == QEvent::Close && trendWindow_) {
        trendWindow_->close();
    }
    return QObject::eventFilter(watched, event);
}

void WindowMenu::UpdateSearchEnabled() {
    search_->setEnabled(window_.ui().Command1->isEnabled());
}

void WindowMenu::Search_Triggered() {
    UpdateSearchEnabled();
    if (search_->isEnabled()) {
        window_.ui().Command1->click();
    }
}

void WindowMenu::OpenTrend() {
    if (!trendWindow_) {
        reader_ = std::make_unique<WindowTrendReader>(window_, *services_.clock);
        trend::TrendWindowHooks hooks;
        hooks.chooseFile = [this](QWidget* parent, const QString& caption, const QString& suggested,
                                  const QString& filter) {
            return chooser_(parent, caption, suggested, filter);
        };
        hooks.showError = [this](QWidget* owner, const QString& text) {
            services_.messages->Show(owner, text, services_.appTitle, MsgIcon::Information);
        };
        trendWindow_ = std::make_unique<trend::TrendWindow>(*reader_, *services_.clock, hooks);
        trendWindow_->setWindowIcon(window_.windowIcon());
    }
    trendWindow_->show();
    trendWindow_->raise();
    trendWindow_->activateWindow();
}

QString WindowMenu::MonitorHoldsText() {
    return QStringLiteral("The monitor keeps its last %1 lines").arg(frmMain::kMonitorLines);
}

QString WindowMenu::SuggestedLogPath() const {
    return QDir(lastDir_).filePath(
        QStringLiteral("tvm84h-monitor-%1.txt")
            .arg(now_().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))));
}

void WindowMenu::SaveLog_Triggered() {
    const QString path = chooser_(&window_, QStringLiteral("Save monitor log"), SuggestedLogPath(),
                                  QStringLiteral("Text files (*.txt);;All files (*)"));
    if (!path.isEmpty()) {
        SaveMonitorLog(path);
    }
}

bool WindowMenu::SaveMonitorLog(const QString& path) {
    QString text = window_.MonitorText();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString why = SaveTextFile(path, text);
    if (!why.isEmpty()) {
        services_.messages->Show(
            &window_,
            QStringLiteral("Could not save the monitor log to %1: %2.\n%3; choose another place.")
                .arg(QDir::toNativeSeparators(path), why, MonitorHoldsText()),
            services_.appTitle, MsgIcon::Information);
        return false;
    }
    lastDir_ = QFileInfo(path).absolutePath();
    return true;
}

bool WindowMenu::MonitorTimes() const {
    return times_->isChecked();
}

void WindowMenu::SetMonitorTimes(bool on) {
    if (times_->isChecked() != on) {
        times_->setChecked(on);  // comes back here through toggled
        return;
    }
    if (on) {
        window_.SetMonitorLinePrefix(
            [this] { return now_().toString(QStringLiteral("hh:mm:ss.zzz ")); });
    } else {
        window_.SetMonitorLinePrefix({});
    }
    if (services_.openSettings) {
        if (const std::unique_ptr<QSettings> settings = services_.openSettings()) {
            settings->setValue(QLatin1String(kMonitorTimesKey),
                               on ? QStringLiteral("1") : QStringLiteral("0"));
            settings->sync();
        }
    }
}

}  // namespace tvm
