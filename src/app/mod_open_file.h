// Opening a document or web address with the desktop's default handler.
#ifndef TVM_APP_MOD_OPEN_FILE_H
#define TVM_APP_MOD_OPEN_FILE_H

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>

namespace tvm::ModOpenFile {

// Show command: show the opened program without taking the activation from this window.
inline constexpr std::int32_t kSwShowNoActivate = 4;

// Hands a resolved address to the desktop (ConsoleServices::openUrl). Empty:
// QDesktopServices::openUrl.
using UrlOpener = std::function<void(const QUrl& url)>;

// Opens file by association with the default action and no parameters. dir, unless null,
// is the directory a relative file name is looked up in. The desktop decides how the
// handler is shown, so showCmd is advisory only. Failures are ignored: nothing is reported.
// opener receives the address (tests record instead of starting a browser).
void OpenUrl(const QString& file, const QString& dir, std::int32_t showCmd,
             const UrlOpener& opener = {});

}  // namespace tvm::ModOpenFile

#endif  // TVM_APP_MOD_OPEN_FILE_H
