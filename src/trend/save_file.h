// Writing what the operator asked to save (the monitor log, the trend's CSV and picture) so
// that a failure loses nothing: through files::WriteWhole (safe_file.h), the data goes to a
// temporary file next to the target, which replaces the target only once everything is
// written and synced. A failed save (no permission, a full disk, a file size limit) leaves an
// existing file at the target as it was, and says why.
#ifndef TVM_TREND_SAVE_FILE_H
#define TVM_TREND_SAVE_FILE_H

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

namespace tvm {

// Asks where to save: parent window, caption, suggested path, file filter; the path chosen,
// or "" when the operator cancels. Tests replace the file dialog with a function.
using SaveFileChooser = std::function<QString(QWidget* parent, const QString& caption,
                                              const QString& suggested, const QString& filter)>;
// The platform's save dialog.
QString ChooseWithDialog(QWidget* parent, const QString& caption, const QString& suggested,
                         const QString& filter);

// Asks which file to open: parent window, caption, directory, file filter; the path chosen,
// or "" when the operator cancels.
using OpenFileChooser = std::function<QString(QWidget* parent, const QString& caption,
                                              const QString& dir, const QString& filter)>;
// The platform's open dialog.
QString ChooseOpenWithDialog(QWidget* parent, const QString& caption, const QString& dir,
                             const QString& filter);

// text ("\n" line ends) as UTF-8 with the platform's line ends ("\r\n" on Windows, "\n"
// elsewhere). "" on success, else why it failed.
QString SaveTextFile(const QString& path, const QString& text);
// image as PNG. "" on success, else why it failed.
QString SavePngFile(const QString& path, const QImage& image);

}  // namespace tvm

#endif  // TVM_TREND_SAVE_FILE_H
