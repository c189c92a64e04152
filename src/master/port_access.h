// Ports as the command line names them, and why one could not be opened.
//
//   "COM3", "com3", "3"   port 3 of the port map (TVM84H_PORT_DIR, see port_map.h), the
//                         numbering the window shows
//   "/dev/ttyUSB0"        that device (anything with a '/'), as port 1 of its own map
//   "tcp://HOST:PORT"     a Modbus TCP gateway; "rtu+tcp://HOST:PORT" a serial server
//                         passing RTU frames over TCP (net_pcomm.h), as port 1
#ifndef TVM_MASTER_PORT_ACCESS_H
#define TVM_MASTER_PORT_ACCESS_H

#include "net_pcomm.h"
#include "qt_pcomm.h"

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvm::master {

struct PortChoice {
    int number = 0;                        // COMn; 0 for a device path or a network port
    QString path;                          // the device path; empty for COMn
    std::optional<net::Endpoint> network;  // a gateway; path and number unused
};

// nullopt for text that is none of these (a tcp:// text without host or port too).
std::optional<PortChoice> ParsePort(const QString& text);
// "COM3", the path, or the endpoint's URL.
QString PortLabel(const PortChoice& choice);

// The serial library with the chosen port in it: QtPComm for a serial port, NetPComm for a
// gateway.
class PortAccess {
public:
    explicit PortAccess(const PortChoice& choice);
    PComm& Pcomm();
    // nullptr unless the port is a serial one, or a network one.
    QtPComm* Serial() { return pcomm_.get(); }
    net::NetPComm* Network() { return network_.get(); }
    // The number of the chosen port in Pcomm().
    int Number() const { return number_; }
    QString Label() const { return label_; }

private:
    std::unique_ptr<QTemporaryDir> emptyDir_;  // the map directory of a device-path map
    std::unique_ptr<QtPComm> pcomm_;
    std::unique_ptr<net::NetPComm> network_;
    int number_ = 0;
    QString label_;
};

enum class OpenProblem : std::uint8_t {
    NoSuchPort,        // the number leads to no device in the port map
    DeviceMissing,     // OpenFailure::kNoDevice
    PermissionDenied,  // OpenFailure::kPermission
    Busy,              // OpenFailure::kInUse
    Refused            // anything else: the device or the system refused (or nothing recorded)
};

struct OpenDiagnosis {
    OpenProblem problem = OpenProblem::Refused;
    std::string message;  // one line, with what to do
};

// Why port number n of pcomm (named label) did not open or could not be set up, after
// OpenLine or sio_open failed on it: the library's reason (LastOpenFailure) in the window's
// words (OpenFailureText), with the tool's advice where there is some. Opens nothing.
//   "COM9: no such port (ports now: COM1, COM3; tvm84h ports lists them)"
//   "COM3 (/dev/ttyUSB0): in use by another program; close it there (a terminal program, the
//    console window, another tvm84h) and try again"
//   "/dev/null: cannot be opened: Inappropriate ioctl for device"
OpenDiagnosis DiagnoseOpenFailure(QtPComm& pcomm, int n, const QString& label);
// The same for any library: a gateway's failure as NetPComm tells it, Refused:
//   "tcp://127.0.0.1:1502: connection refused: nothing listens on port 1502 of 127.0.0.1
//    (check the gateway's address and port)"
OpenDiagnosis DiagnoseOpenFailure(PComm& pcomm, int n, const QString& label);

// Port numbers from "1-16", "COM1,COM3,5-8"; nullopt when the text is no such list.
std::optional<std::vector<int>> ParsePortList(const QString& text);

}  // namespace tvm::master

#endif  // TVM_MASTER_PORT_ACCESS_H
