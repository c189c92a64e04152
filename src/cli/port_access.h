// Ports as the command line names them, and why one could not be opened.
//
//   "COM3", "com3", "3"   port 3 of the port map (TVM84H_PORT_DIR, see port_map.h), the
//                         numbering the window shows
//   "/dev/ttyUSB0"        that device (anything with a '/'), as port 1 of its own map
#ifndef TVM_CLI_PORT_ACCESS_H
#define TVM_CLI_PORT_ACCESS_H

#include "qt_pcomm.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvm::cli {

struct PortChoice {
    int number = 0;  // COMn; 0 for a device path
    QString path;    // the device path; empty for COMn
};

// nullopt for text that is neither.
std::optional<PortChoice> ParsePort(const QString& text);
// "COM3" or the path.
QString PortLabel(const PortChoice& choice);

// The serial library with the chosen port in it.
class PortAccess {
public:
    explicit PortAccess(const PortChoice& choice);
    QtPComm& Pcomm() { return *pcomm_; }
    // The number of the chosen port in Pcomm().
    int Number() const { return number_; }
    QString Label() const { return label_; }

private:
    std::unique_ptr<QTemporaryDir> emptyDir_;  // the map directory of a device-path map
    std::unique_ptr<QtPComm> pcomm_;
    int number_ = 0;
    QString label_;
};

enum class OpenProblem : std::uint8_t {
    NoSuchPort,
    DeviceMissing,
    PermissionDenied,
    Busy,
    Refused
};

struct OpenDiagnosis {
    OpenProblem problem = OpenProblem::Refused;
    std::string message;  // one line, with what to do
};

// Why port number n of pcomm (named label) did not open, and the fix.
OpenDiagnosis DiagnoseOpenFailure(QtPComm& pcomm, int n, const QString& label);

// Port numbers from "1-16", "COM1,COM3,5-8"; nullopt when the text is no such list.
std::optional<std::vector<int>> ParsePortList(const QString& text);

}  // namespace tvm::cli

#endif  // TVM_CLI_PORT_ACCESS_H
