// Why a port could not be opened or set up, as the serial library tells it
// (PComm::LastOpenFailure), and the operator's words for it. The console writes these to
// the monitor, the command-line tool to its error output with its own advice after them;
// the connection and the library only carry them.
//
//   PortLabel(3, "/dev/ttyUSB0") + ": " + OpenFailureText(why)
//     -> "COM3 (/dev/ttyUSB0): permission denied — add your user to the group dialout and
//         log in again"
//   PortLabel(3, "") + ": " + OpenFailureText({OpenFailure::kInUse})
//     -> "COM3: in use by another program"
#ifndef TVM_SERIAL_OPEN_FAILURE_H
#define TVM_SERIAL_OPEN_FAILURE_H

#include <QString>

#include <cstdint>
#include <utility>

namespace tvm {

enum class OpenFailure {
    kNone,         // nothing recorded: never refused, or the library cannot tell
    kNoDevice,     // the number leads to no device (nothing there, adapter unplugged)
    kInUse,        // another program holds the port (or this one has it open already)
    kPermission,   // the system refuses this user the device
    kRateRefused,  // the device refuses the baud rate
    kFailed,       // anything else; detail says what
};

struct OpenFailureReason {
    OpenFailureReason() = default;
    explicit OpenFailureReason(OpenFailure why, QString path = {})
        : kind(why), device(std::move(path)) {}

    OpenFailure kind = OpenFailure::kNone;
    QString device;         // "/dev/ttyUSB0" where known, else ""
    std::int32_t rate = 0;  // kRateRefused: the refused rate in bit/s
    QString group;          // kPermission: the group owning the device; "" when unknown
    QString detail;         // kFailed: what failed, in the system's words
    // kInUse: the lock file that holds the port when the program that wrote it has ended and
    // this user may not remove it (another user's, in a directory only its owner may clear);
    // "" otherwise. staleOwner names its owner, stalePid the ended program.
    QString staleLock;
    QString staleOwner;
    qint64 stalePid = 0;

    bool operator==(const OpenFailureReason&) const = default;
};

// "COM3 (/dev/ttyUSB0)"; "COM3" without a device.
QString PortLabel(int port, const QString& device);

// kPermission: the group the operator is told to join: the device's group when known and not
// root, else dialout.
QString GroupToJoin(const OpenFailureReason& why);

// The reason in the operator's words, with what to do where there is something to do:
//   kNoDevice    "no such device"
//   kInUse       "in use by another program"
//   kPermission  "permission denied — add your user to the group dialout and log in again"
//                (the group is GroupToJoin(why))
//   kRateRefused "the device refuses 921600 baud — choose another baud rate"
//   kFailed      "cannot be opened: <detail>"
//   kNone        "cannot be opened"
QString OpenFailureText(const OpenFailureReason& why);

}  // namespace tvm

#endif  // TVM_SERIAL_OPEN_FAILURE_H
