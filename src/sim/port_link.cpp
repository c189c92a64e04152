#include "port_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tvm::sim {
namespace {

QString SystemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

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

// The whole content of fd from its start ("" when unreadable).
QByteArray ReadAll(int fd) {
    QByteArray out;
    std::array<char, 1024> buf{};
    off_t at = 0;
    while (out.size() < 64 * 1024) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n <= 0) {
            break;
        }
        out.append(buf.data(), static_cast<qsizetype>(n));
        at += n;
    }
    return out;
}

// Why dir is no safe place for a port's entries, or "". Another user who can write to the
// directory could plant COM<n>.lock as a link to any of the user's files, which the lock's
// record would then overwrite, or swap the link for one of their own. Refused: a directory
// of another user (its owner can remove any entry), or one writable by others and not sticky.
// In a sticky directory such as /tmp only an entry's owner can remove or rename it, so there
// the entries this simulator uses must be the user's own. A group-writable directory of the
// user's own group counts as the user's (the per-user group of most systems).
QString UnsafePortDir(const QString& dir, const QStringList& entries) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
        return QStringLiteral("cannot use the port directory %1: %2").arg(dir, SystemError());
    }
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
        return QStringLiteral(
                   "the port directory %1 belongs to another user (uid %2), who can replace "
                   "its entries; use a directory of your own")
            .arg(dir)
            .arg(st.st_uid);
    }
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
    if (othersWrite && (st.st_mode & S_ISVTX) == 0) {
        return QStringLiteral(
                   "the port directory %1 is writable by other users and not sticky, so anyone "
                   "could replace its entries; use a directory of your own, or chmod go-w (or "
                   "+t) it")
            .arg(dir);
    }
    for (const QString& entry : entries) {
        struct stat e {};
        if (::lstat(QFile::encodeName(entry).constData(), &e) == 0 && e.st_uid != me) {
            return QStringLiteral(
                       "%1 belongs to another user (uid %2); choose another --com or a port "
                       "directory of your own")
                .arg(entry)
                .arg(e.st_uid);
        }
    }
    return {};
}

// Why the open lock file fd is not one to write to, or "": it must be a plain file of the
// user's own with no other name (a hard link planted to another file would have one).
QString UnfitLock(int fd, const QString& lockPath) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return QStringLiteral("cannot use the lock file %1: %2").arg(lockPath, SystemError());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        return QStringLiteral(
                   "the lock file %1 is not a plain file of your own; remove it or choose "
                   "another --com")
            .arg(lockPath);
    }
    return {};
}

// Opens lockPath (creating it) and takes its flock without waiting. Returns the handle, or
// -1 with *heldBy set to the holder's recorded content (refused: held) or *error set.
//
// The lock file is created exclusively, or else opened without following a symbolic link
// and checked (UnfitLock): its record is written into it, so a link planted in its place
// must not lead the write to another file.
int TakeLock(const QString& lockPath, QByteArray* heldBy, QString* error) {
    const QByteArray local = QFile::encodeName(lockPath);
    // A holder that ends removes the file after letting go; a handle on the removed file
    // would lock nothing that the next process sees: retry on the file now there.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd =
            ::open(local.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(local.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                continue;  // removed in between
            }
        }
        if (fd < 0) {
            *error = errno == ELOOP
                         ? QStringLiteral(
                               "the lock file %1 is a symbolic link, which is never followed; "
                               "remove it")
                               .arg(lockPath)
                         : QStringLiteral("cannot open the lock file %1: %2")
                               .arg(lockPath, SystemError());
            return -1;
        }
        if (const QString why = UnfitLock(fd, lockPath); !why.isEmpty()) {
            *error = why;
            ::close(fd);
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            *heldBy = ReadAll(fd);
            ::close(fd);
            if (why != EWOULDBLOCK) {
                errno = why;
                *error = QStringLiteral("cannot lock %1: %2").arg(lockPath, SystemError());
            }
            return -1;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(local.constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    *error = QStringLiteral("cannot take the lock file %1: it keeps being replaced").arg(lockPath);
    return -1;
}

}  // namespace

std::unique_ptr<PortLink> PortLink::Publish(const QString& dir, int com, const QString& target,
                                            QString* error) {
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create the port directory %1").arg(dir);
        return nullptr;
    }
    const QString path = QDir(dir).absoluteFilePath(QStringLiteral("COM%1").arg(com));
    const QString lockPath = path + QStringLiteral(".lock");
    if (const QString why = UnsafePortDir(dir, {path, lockPath}); !why.isEmpty()) {
        *error = why;
        return nullptr;
    }
    QByteArray heldBy;
    const int lockFd = TakeLock(lockPath, &heldBy, error);
    if (lockFd < 0) {
        if (error->isEmpty()) {
            const QString pid = QString::fromLocal8Bit(heldBy.split('\n').value(0)).trimmed();
            *error =
                QStringLiteral(
                    "%1 is served by another running simulator%2; stop it or "
                    "choose another --com")
                    .arg(path, pid.isEmpty() ? QString() : QStringLiteral(" (pid %1)").arg(pid));
        }
        return nullptr;
    }
    // What the last holder recorded: its pid, then the link's target. Nothing when the file
    // is new.
    const QByteArray record = ReadAll(lockFd);
    const QString recorded = QFile::decodeName(record.split('\n').value(1));

    const QFileInfo existing(path);
    const QString current = LinkTarget(path);
    const bool dangling = existing.isSymLink() && !existing.exists();
    const bool leftBehind = existing.isSymLink() && !recorded.isEmpty() && current == recorded;
    if (dangling || leftBehind) {
        QFile::remove(path);  // left by a simulator that was killed
    } else if (existing.exists() || existing.isSymLink()) {
        *error = QStringLiteral("%1 already exists (-> %2); remove it or choose another --com")
                     .arg(path, current);
        if (record.isEmpty()) {
            ::unlink(QFile::encodeName(lockPath).constData());  // leave the directory as found
        }
        ::close(lockFd);
        return nullptr;
    }
    const QByteArray own = QByteArray::number(static_cast<qint64>(::getpid())) + '\n' +
                           QFile::encodeName(target) + '\n';
    if (::ftruncate(lockFd, 0) != 0 ||
        ::pwrite(lockFd, own.constData(), static_cast<size_t>(own.size()), 0) !=
            static_cast<ssize_t>(own.size())) {
        *error = QStringLiteral("cannot write the lock file %1: %2").arg(lockPath, SystemError());
        ::close(lockFd);
        return nullptr;
    }
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("symlink %1: %2").arg(path, SystemError());
        ::unlink(QFile::encodeName(lockPath).constData());
        ::close(lockFd);
        return nullptr;
    }
    return std::unique_ptr<PortLink>(new PortLink(path, target, lockPath, lockFd));
}

PortLink::~PortLink() {
    if (LinkTarget(path_) == target_) {
        ::unlink(QFile::encodeName(path_).constData());
    }
    ::unlink(QFile::encodeName(lockPath_).constData());
    ::close(lockFd_);
}

}  // namespace tvm::sim
