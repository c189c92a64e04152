#include "mod_open_file.h"

#include <QDesktopServices>

namespace tvm::ModOpenFile {

void OpenUrl(const QString& file, const QString& dir, std::int32_t /*showCmd*/,
             const UrlOpener& opener) {
    // "www.example.com" becomes http://www.example.com; an existing file (relative to dir
    // when one is given) becomes a file URL.
    const QUrl url = dir.isNull() ? QUrl::fromUserInput(file) : QUrl::fromUserInput(file, dir);
    if (!url.isValid() || url.isEmpty()) {
        return;
    }
    if (opener) {
        opener(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

}  // namespace tvm::ModOpenFile
