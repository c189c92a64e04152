// The console's entry point: production services, then Module1::Main shows the splash.
// The program ends when its last window closes.
//
//   tvm84h-console [--trend FILE.csv]
//
// --trend FILE.csv also opens the file of readings (tvm84h watch -o, a trend's export) in a
// log window at start, its title naming the file. A file that cannot be read ends the program
// before any window shows, with the reason on standard error and exit status 2.
#include "clock.h"
#include "console_services.h"
#include "frm_main.h"
#include "log_window.h"
#include "message_boxes.h"
#include "module1.h"
#include "qt_pcomm.h"
#include "quit_signals.h"
#include "safe_file.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Start checks (an installed package, CI): with TVM84H_QUIT_AFTER_MS=N the program quits with
// status 0 N ms after the main window is first shown. Timeline with N = 500: splash at 0 s,
// main window at 1.5 s, exit at about 2.0 s. Until the main window shows, nothing happens: a
// "Serial port not found!" box at load holds it back until it is answered.
void QuitAfterMainWindowShows(QApplication& app, const tvm::Module1& module) {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TVM84H_QUIT_AFTER_MS", &ok);
    if (!ok || ms < 0) {
        return;
    }
    auto* watch = new QTimer(&app);
    watch->setInterval(20);
    QObject::connect(watch, &QTimer::timeout, &app, [watch, &module, ms] {
        if (module.MainWindow() != nullptr && module.MainWindow()->isVisible()) {
            watch->stop();
            QTimer::singleShot(ms, QCoreApplication::instance(), &QCoreApplication::quit);
        }
    });
    watch->start();
}

}  // namespace

int main(int argc, char* argv[]) {
    // The window takes no command line; --version alone is answered before any window opens.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tvm84h-console " TVM84H_VERSION);
        return 0;
    }
    tvm::files::IgnoreFileSizeSignal();  // a save past ulimit -f is reported, not fatal
    QApplication app(argc, argv);
    const QString programName = tvm::Module1::ProgramName(QCoreApplication::applicationFilePath());
    QCoreApplication::setApplicationName(programName);

    QCommandLineParser parser;
    const QCommandLineOption trend(QStringLiteral("trend"),
                                   QStringLiteral("Plot a CSV file of readings at start."),
                                   QStringLiteral("FILE.csv"));
    parser.addOption(trend);
    parser.addHelpOption();
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(programName), qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }

    tvm::QtPComm lib;
    tvm::ModalMessageBoxes messages;
    tvm::ConsoleServices services;
    services.lib = &lib;
    services.clock = &tvm::RealClock::Instance();
    services.messages = &messages;
    services.openSettings = [programName] { return tvm::Module1::OpenUserSettings(programName); };
    services.appTitle = programName;

    QString why;
    std::unique_ptr<tvm::trend::LogWindow> log;
    if (parser.isSet(trend)) {
        tvm::trend::LogWindowHooks hooks;
        // Until the file is read a failure ends the program; later ones (a save) are shown.
        hooks.showError = [&](QWidget* owner, const QString& text) {
            if (log != nullptr && log->isVisible()) {
                messages.Show(owner, text, programName, tvm::MsgIcon::Information);
            } else {
                why = text;
            }
        };
        log = std::make_unique<tvm::trend::LogWindow>(std::move(hooks));
        if (!log->Open(parser.value(trend)).isEmpty()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(programName), qPrintable(why));
            return 2;
        }
        log->show();
    }

    // SIGHUP, SIGTERM and SIGINT leave the event loop, so the ports close on the way out.
    tvm::QuitOnSignals(&app);
    tvm::Module1 module(services);
    module.Main();
    QuitAfterMainWindowShows(app, module);
    return QApplication::exec();
}
