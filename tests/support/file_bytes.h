// Whole small files for tests: write bytes to a path, read a path back.
#ifndef TVM_TESTS_SUPPORT_FILE_BYTES_H
#define TVM_TESTS_SUPPORT_FILE_BYTES_H

#include <QByteArray>
#include <QFile>
#include <QString>

namespace tvm::test {

// True when every byte was written.
inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The file's bytes; empty when it cannot be read.
inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_FILE_BYTES_H
