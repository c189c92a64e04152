#include "save_file.h"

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

// Opens file for writing; "" or why not.
QString Open(QSaveFile& file) {
    // Writing through a directory the program may not create files in would replace the
    // target in place; the target is replaced only as a whole.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    return {};
}

QString Commit(QSaveFile& file) {
    if (file.error() != QFileDevice::NoError) {
        const QString why = file.errorString();
        file.cancelWriting();
        file.commit();  // discards the temporary file
        return why;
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
    QSaveFile file(path);
    if (QString why = Open(file); !why.isEmpty()) {
        return why;
    }
    QString platform = text;
    if (kLineEnd != QLatin1String("\n")) {
        platform.replace(QLatin1Char('\n'), kLineEnd);
    }
    const QByteArray bytes = platform.toUtf8();
    if (file.write(bytes) != bytes.size() && file.error() == QFileDevice::NoError) {
        file.cancelWriting();
        file.commit();
        return QStringLiteral("not every byte could be written");
    }
    return Commit(file);
}

QString SavePngFile(const QString& path, const QImage& image) {
    QSaveFile file(path);
    if (QString why = Open(file); !why.isEmpty()) {
        return why;
    }
    QImageWriter writer(&file, "png");
    if (!writer.write(image)) {
        const QString why =
            file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        file.cancelWriting();
        file.commit();
        return why;
    }
    return Commit(file);
}

}  // namespace tvm
