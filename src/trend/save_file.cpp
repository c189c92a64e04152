#include "save_file.h"

#include <QBuffer>
#include <QFileDialog>
#include <QImageWriter>
#include <QSaveFile>

namespace tvm {
namespace {

#ifdef Q_OS_WIN
const QString kLineEnd = QStringLiteral("\r\n");
#else
const QString kLineEnd = QStringLiteral("\n");
#endif

// Writes bytes to a temporary file beside path and puts it in path's place. "" or why not.
//
// Unbuffered, in a loop: a short write (the file size limit, a full disk) is followed by
// another write, which fails and leaves the system's reason. Buffered, the last flush happens
// inside QSaveFile::commit, which (Qt 6.4) does not look at its result and would put a
// truncated file in place.
QString SaveBytes(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Never write into the target directly, even where no temporary file can be made beside
    // it: the target is replaced whole or not at all.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return file.errorString();
    }
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const qint64 n = file.write(data, left);
        if (n <= 0) {
            const QString why = file.error() != QFileDevice::NoError
                                    ? file.errorString()
                                    : QStringLiteral("the file could not be written");
            file.cancelWriting();
            file.commit();  // removes the temporary file
            return why;
        }
        data += n;
        left -= n;
    }
    if (!file.commit()) {
        return file.errorString();
    }
    return {};
}

}  // namespace

QString ChooseWithDialog(QWidget* parent, const QString& caption, const QString& suggested,
                         const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

QString SaveTextFile(const QString& path, const QString& text) {
    QString platform = text;
    if (kLineEnd != QLatin1String("\n")) {
        platform.replace(QLatin1Char('\n'), kLineEnd);
    }
    return SaveBytes(path, platform.toUtf8());
}

QString SavePngFile(const QString& path, const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        return writer.errorString();
    }
    return SaveBytes(path, png);
}

}  // namespace tvm
