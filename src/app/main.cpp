// The console's entry point: production services, then Module1::Main shows the splash.
// The program ends when its last window closes.
#include "clock.h"
#include "console_services.h"
#include "message_boxes.h"
#include "module1.h"

#include <QApplication>

#ifdef TVM_HAVE_QT_PCOMM
#include "qt_pcomm.h"
#else
#error "the console needs the serial port module (src/serial/qt_pcomm.cpp)"
#endif

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString programName = tvm::Module1::ProgramName(QCoreApplication::applicationFilePath());
    QCoreApplication::setApplicationName(programName);

    tvm::QtPComm lib;
    tvm::ModalMessageBoxes messages;
    tvm::ConsoleServices services;
    services.lib = &lib;
    services.clock = &tvm::RealClock::Instance();
    services.messages = &messages;
    services.openSettings = [programName] { return tvm::Module1::OpenUserSettings(programName); };
    services.appTitle = programName;

    tvm::Module1 module(services);
    module.Main();
    return QApplication::exec();
}
