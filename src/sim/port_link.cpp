#include "port_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tvm::sim {
namespace {

// The target of a symbolic link, or an empty text when path is not one.
QString LinkTarget(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(local.constData(), buf.data(), buf.size() - 1);
    if (n <= 0) {
        return {};
    }
    return QFile::decodeName(QByteArray(buf.data(), static_cast<int>(n)));
}

}  // namespace

std::unique_ptr<PortLink> PortLink::Publish(const QString& dir, int com, const QString& target,
                                            QString* error) {
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create the port directory %1").arg(dir);
        return nullptr;
    }
    const QString path = QDir(dir).absoluteFilePath(QStringLiteral("COM%1").arg(com));
    const QFileInfo existing(path);
    if (existing.isSymLink() && !existing.exists()) {
        QFile::remove(path);  // dangling: left behind by a simulator that was killed
    } else if (existing.exists() || existing.isSymLink()) {
        *error = QStringLiteral("%1 already exists (-> %2); remove it or choose another --com")
                     .arg(path, LinkTarget(path));
        return nullptr;
    }
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("symlink %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    return std::unique_ptr<PortLink>(new PortLink(path, target));
}

PortLink::~PortLink() {
    if (LinkTarget(path_) == target_) {
        ::unlink(QFile::encodeName(path_).constData());
    }
}

}  // namespace tvm::sim
