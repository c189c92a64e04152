// The files the programs write and read, safe against what a full disk, a file size limit and
// other users can do to them:
//
//  - WriteWhole: a file written in one go (a profile, the simulator's state, the monitor log,
//    the trend's CSV and picture) replaces its target whole or not at all. The bytes go to a
//    temporary file in the same directory, every write checked, are synced to disk, and the
//    temporary file is renamed over the target only when complete. A failure (a full disk,
//    the file size limit, no permission) leaves an existing target as it was, leaves no
//    temporary file behind, and says why.
//  - AppendLog: a log that grows a row at a time over a long run (watch -o). A temporary file
//    and a rename per row would rewrite the whole log for every row; instead each row is
//    written in place with checked writes, and the first failure is reported so that the
//    caller stops and says why.
//  - ReadSmallFile: an input (a profile, the simulator's state) read only from a regular file
//    of at most kMaxInputBytes, opened without blocking. A device (/dev/zero), a FIFO or a
//    directory is refused with the reason instead of being read without end or waited on.
#ifndef TVM_FILES_SAFE_FILE_H
#define TVM_FILES_SAFE_FILE_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>

namespace tvm::files {

// The inputs are settings of a few hundred bytes: 1 MiB is far above any real one and small
// enough to hold in memory at once.
inline constexpr qint64 kMaxInputBytes = 1024 * 1024;

// What a symbolic link at the path is taken for: the way to the file meant (a file the user
// named), or something planted (a file in a directory others may write to, such as the
// simulator's state file), refused.
enum class Links : std::uint8_t { Follow, Refuse };

// Makes a write past the file size limit (ulimit -f) fail with "File too large", to be
// reported, instead of ending the process with SIGXFSZ. Every program calls it at start-up;
// the writers below call it too. A handler of the program's own is left in place.
void IgnoreFileSizeSignal();

// Writes bytes to path whole or not at all (see above). An existing path keeps its
// permissions; one that is neither a regular file nor a directory (a FIFO, a device) is
// refused rather than replaced. "" on success, else why not ("No space left on device").
QString WriteWhole(const QString& path, const QByteArray& bytes, Links links = Links::Follow);

struct ReadResult {
    std::optional<QByteArray> bytes;  // the whole file; nullopt when it was not read
    // Why not: the system's reason, "not a regular file (a FIFO)", "larger than 1 MiB",
    // "a symbolic link, which is not followed here".
    QString error;
    bool missing = false;  // nothing at the path (error says so too)
};
// The content of path when it is a regular file of at most maxBytes.
ReadResult ReadSmallFile(const QString& path, Links links = Links::Follow,
                         qint64 maxBytes = kMaxInputBytes);

// A log written a row at a time (see above).
class AppendLog {
public:
    AppendLog() = default;
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;

    enum class Existing : std::uint8_t {
        Empty,  // a log of this run only (watch -o)
        Keep,   // rows are added after what the file holds (a record kept across runs)
    };
    // Creates path, or opens an existing file emptied or kept. False and *error (the system's
    // reason) when it cannot be opened for writing.
    bool Open(const QString& path, QString* error, Existing existing = Existing::Empty);
    // Bytes in the log (what it held before, with Keep, and what was written since).
    qint64 Size() const { return file_.size(); }
    bool IsOpen() const { return file_.isOpen(); }
    // Writes all of bytes. False and *error (the system's reason) at the first failure; the
    // log then holds what came before and maybe some of these bytes.
    bool Write(const QByteArray& bytes, QString* error);
    // Syncs a regular file to disk and closes it. False and *error when that fails (some file
    // systems report a full disk only here).
    bool Close(QString* error);

private:
    QFile file_;
};

}  // namespace tvm::files

#endif  // TVM_FILES_SAFE_FILE_H
