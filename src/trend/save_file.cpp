#include "save_file.h"

#include "safe_file.h"

#include <QBuffer>
#include <QFileDialog>
#include <QImageWriter>

namespace tvm {
namespace {

#ifdef Q_OS_WIN
const QString kLineEnd = QStringLiteral("\r\n");
#else
const QString kLineEnd = QStringLiteral("\n");
#endif

}  // namespace

QString ChooseWithDialog(QWidget* parent, const QString& caption, const QString& suggested,
                         const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

QString ChooseOpenWithDialog(QWidget* parent, const QString& caption, const QString& dir,
                             const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString SaveTextFile(const QString& path, const QString& text) {
    QString platform = text;
    if (kLineEnd != QLatin1String("\n")) {
        platform.replace(QLatin1Char('\n'), kLineEnd);
    }
    return files::WriteWhole(path, platform.toUtf8());
}

QString SavePngFile(const QString& path, const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        return writer.errorString();
    }
    return files::WriteWhole(path, png);
}

}  // namespace tvm
