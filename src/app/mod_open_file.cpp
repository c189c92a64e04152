#include "mod_open_file.h"

#include <QDesktopServices>

#include <utility>

namespace tvm::ModOpenFile {
namespace {

void OpenWithDesktop(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

UrlOpener& CurrentOpener() {
    static UrlOpener opener = OpenWithDesktop;
    return opener;
}

}  // namespace

UrlOpener SetUrlOpener(UrlOpener opener) {
    if (!opener) {
        opener = OpenWithDesktop;
    }
    return std::exchange(CurrentOpener(), std::move(opener));
}

void OpenUrl(const QString& file, const QString& dir, std::int32_t /*showCmd*/) {
    // "www.example.com" becomes http://www.example.com; an existing file (relative to dir
    // when one is given) becomes a file URL.
    const QUrl url = dir.isNull() ? QUrl::fromUserInput(file) : QUrl::fromUserInput(file, dir);
    if (!url.isValid() || url.isEmpty()) {
        return;
    }
    CurrentOpener()(url);
}

}  // namespace tvm::ModOpenFile
