#include "module1.h"

#include "frm_main.h"
#include "frm_splash.h"

#include <QFileInfo>

namespace tvm {

Module1::Module1(const ConsoleServices& services) : services_(services) {}

Module1::~Module1() = default;

QString Module1::ProgramName(const QString& programFile) {
    return QFileInfo(programFile).completeBaseName();
}

std::unique_ptr<QSettings> Module1::OpenUserSettings(const QString& programName) {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, programName,
                                       programName);
}

void Module1::Main() {
    AllowSplashTimer = true;
    splash_ = std::make_unique<frmSplash>(
        *services_.clock, [this] { ShowMainWindow(); }, services_.openUrl);
    splash_->show();
    // The splash counts from its first activation; ask for it rather than wait for a click.
    splash_->activateWindow();
}

void Module1::ShowMainWindow() {
    ++mainShows_;
    if (!main_) {
        main_ = std::make_unique<frmMain>(services_);
    }
    main_->show();
}

}  // namespace tvm
