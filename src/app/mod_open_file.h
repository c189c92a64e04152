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

// Hands a resolved address to the desktop. Default: QDesktopServices::openUrl.
using UrlOpener = std::function<void(const QUrl& url)>;

// Replaces the opener (tests record instead of starting a browser); returns the previous
// one. An empty opener restores the default.
UrlOpener SetUrlOpener(UrlOpener opener);

// Opens file by association with the default action and no parameters. dir, unless null,
// is the directory a relative file name is looked up in. The desktop decides how the
// handler is shown, so showCmd is advisory only. Failures are ignored: nothing is reported.
void OpenUrl(const QString& file, const QString& dir, std::int32_t showCmd);

}  // namespace tvm::ModOpenFile

#endif  // TVM_APP_MOD_OPEN_FILE_H
