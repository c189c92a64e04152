#include "safe_file.h"

#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tvm::files {
namespace {

QString SystemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// "1 MiB", "64 KiB", "100 bytes".
QString SizeText(qint64 bytes) {
    if (bytes > 0 && bytes % (1024 * 1024) == 0) {
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    }
    if (bytes > 0 && bytes % 1024 == 0) {
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    }
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString LargerThan(qint64 maxBytes) {
    return QStringLiteral("larger than %1").arg(SizeText(maxBytes));
}

const QString kLinkRefused = QStringLiteral("a symbolic link, not a regular file");

// Writes all of bytes, going on after a short write: a short write (at the file size limit,
// on a full disk) is followed by one that fails and leaves the system's reason. "" or why not.
QString WriteAll(QFileDevice& file, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const qint64 n = file.write(data, left);
        if (n <= 0) {
            return file.error() != QFileDevice::NoError
                       ? file.errorString()
                       : QStringLiteral("the file could not be written");
        }
        data += n;
        left -= n;
    }
    return {};
}

#ifdef Q_OS_UNIX
// "not a regular file (a FIFO)".
QString NotRegular(mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISLNK(mode)  ? "a symbolic link"
                                        : "of an unknown kind";
    return QStringLiteral("not a regular file (%1)").arg(QLatin1String(kind));
}

// Why what is at path must not be replaced by a new file, or "" (also when nothing is there).
// QSaveFile would put a regular file in place of a FIFO or a device, and follows links.
QString CheckWriteTarget(const QByteArray& local, Links links) {
    struct stat st {};
    if (::lstat(local.constData(), &st) != 0) {
        return {};  // nothing there, or a path QSaveFile reports on itself
    }
    if (S_ISLNK(st.st_mode)) {
        if (links == Links::Refuse) {
            return kLinkRefused;
        }
        if (::stat(local.constData(), &st) != 0) {
            return {};  // a link to a file still to be made
        }
    }
    // A directory is left to QSaveFile, which says so in its own words.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return NotRegular(st.st_mode);
    }
    return {};
}

// Makes the rename that put path in place last through a power cut. Best effort: a file
// system that cannot sync a directory has put the file in place all the same.
void SyncDirectoryOf(const QString& path) {
    const QString dir = QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath();
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

}  // namespace

void IgnoreFileSizeSignal() {
#ifdef Q_OS_UNIX
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
        std::signal(SIGXFSZ, SIG_IGN);
    }
#endif
}

QString WriteWhole(const QString& path, const QByteArray& bytes, Links links) {
    IgnoreFileSizeSignal();
#ifdef Q_OS_UNIX
    if (const QString why = CheckWriteTarget(QFile::encodeName(path), links); !why.isEmpty()) {
        return why;
    }
#endif
    QSaveFile file(path);
    // Never into the target directly, even where no temporary file can be made beside it.
    file.setDirectWriteFallback(false);
    // Unbuffered, so that every write is checked here: buffered, the last flush happens
    // inside QSaveFile::commit, which (Qt 6.4) does not look at its result and would put a
    // truncated file in place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return file.errorString();
    }
    QString why = WriteAll(file, bytes);
#ifdef Q_OS_UNIX
    // QSaveFile::commit syncs too but ignores the result; a file system that finds the disk
    // full only when the data goes out reports it here.
    if (why.isEmpty() && ::fsync(file.handle()) != 0) {
        why = SystemError(errno);
    }
#endif
    if (!why.isEmpty()) {
        file.cancelWriting();
        file.commit();  // removes the temporary file
        return why;
    }
    if (!file.commit()) {
        return file.errorString();
    }
#ifdef Q_OS_UNIX
    SyncDirectoryOf(path);
#endif
    return {};
}

ReadResult ReadSmallFile(const QString& path, Links links, qint64 maxBytes) {
    ReadResult result;
#ifdef Q_OS_UNIX
    const QByteArray local = QFile::encodeName(path);
    // Looked at before it is opened: opening a FIFO waits for a writer, and a device such as
    // /dev/zero never ends.
    struct stat st {};
    if ((links == Links::Follow ? ::stat(local.constData(), &st)
                                : ::lstat(local.constData(), &st)) != 0) {
        result.missing = errno == ENOENT;
        result.error = SystemError(errno);
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        result.error = kLinkRefused;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = NotRegular(st.st_mode);
        return result;
    }
    if (st.st_size > maxBytes) {
        result.error = LargerThan(maxBytes);
        return result;
    }
    // Without blocking, in case the path was replaced by a FIFO in between; the handle is
    // checked again for the same reason.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(local.constData(), flags);
    if (fd < 0) {
        result.error = errno == ELOOP && links == Links::Refuse ? kLinkRefused : SystemError(errno);
        return result;
    }
    QByteArray bytes;
    if (::fstat(fd, &st) != 0) {
        result.error = SystemError(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result.error = NotRegular(st.st_mode);
    } else {
        // Up to one byte more than allowed, which tells a file that grew since it was looked
        // at.
        char chunk[16 * 1024];
        while (bytes.size() <= maxBytes) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                result.error = SystemError(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            bytes.append(chunk, static_cast<qsizetype>(n));
        }
        if (result.error.isEmpty() && bytes.size() > maxBytes) {
            result.error = LargerThan(maxBytes);
        }
    }
    ::close(fd);
    if (result.error.isEmpty()) {
        result.bytes = std::move(bytes);
    }
    return result;
#else
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        result.missing = true;
        result.error = QStringLiteral("No such file or directory");
        return result;
    }
    if (links == Links::Refuse && info.isSymLink()) {
        result.error = kLinkRefused;
        return result;
    }
    if (!info.isFile()) {
        result.error = QStringLiteral("not a regular file");
        return result;
    }
    if (info.size() > maxBytes) {
        result.error = LargerThan(maxBytes);
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) {
        result.error = LargerThan(maxBytes);
        return result;
    }
    result.bytes = std::move(bytes);
    return result;
#endif
}

bool AppendLog::Open(const QString& path, QString* error, Existing existing) {
    IgnoreFileSizeSignal();
    file_.setFileName(path);
    const QIODevice::OpenMode start =
        existing == Existing::Keep ? QIODevice::Append : QIODevice::Truncate;
    if (!file_.open(QIODevice::WriteOnly | start | QIODevice::Unbuffered)) {
        *error = file_.errorString();
        return false;
    }
    return true;
}

bool AppendLog::Write(const QByteArray& bytes, QString* error) {
    const QString why = WriteAll(file_, bytes);
    if (!why.isEmpty()) {
        *error = why;
        return false;
    }
    return true;
}

bool AppendLog::Close(QString* error) {
    if (!file_.isOpen()) {
        return true;
    }
    QString why;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::fstat(file_.handle(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(file_.handle()) != 0) {
        why = SystemError(errno);
    }
#endif
    file_.unsetError();
    file_.close();
    if (why.isEmpty() && file_.error() != QFileDevice::NoError) {
        why = file_.errorString();
    }
    if (!why.isEmpty()) {
        *error = why;
        return false;
    }
    return true;
}

}  // namespace tvm::files
