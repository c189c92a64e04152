// The serial library over Qt SerialPort: one QSerialPort per open port number, numbers
// mapped to devices by a PortMap.
//
// Contracts beyond PComm's:
// - sio_open is exclusive: a port that another program or another QtPComm holds is
//   refused (on Unix flock(LOCK_EX) on a handle of its own, which also holds against root;
//   Qt's lock file; TIOCEXCL). The flock comes first: a refused open has changed nothing on
//   the device (no TIOCEXCL/TIOCNXCL, no line settings), so the holder keeps its settings
//   and its exclusivity. A port open here is never opened twice.
// - LastOpenFailure tells why an open or a setting was refused: no device, in use,
//   permission denied (with the device's group), rate refused, or the system's words.
// - sio_read never waits: it takes what has arrived (at most len bytes).
// - sio_write waits at most the write timeout in force (default kDefaultWriteTimeoutMs);
//   bytes that could not be handed to the system by then are discarded, never sent late.
// - A device without modem lines (a pseudo-terminal) accepts sio_DTR and sio_RTS.
// - A pseudo-terminal has no character framing: Linux keeps its rate and stop bits but
//   clears PARENB and forces 8 data bits. sio_ioctl accepts every parity and data-bits code
//   there and marks the parity in bits the pty keeps (see tty_line.h), so a peer on the
//   other side can tell which settings the port asked for.
// - sio_ioctl_bps hands any rate > 0 to the system (on Linux termios2 with BOTHER where no
//   termios constant has it). A rate the device refuses is kRateRefused; on Linux so is one
//   it does not take (see RateTaken): a driver that keeps its old rate or falls back to
//   another one without an error.
// - A device that vanishes while open (USB adapter pulled, pty peer closed): the handle is
//   released at once (no busy event loop, the adapter can come back under its name);
//   sio_write returns at once with an error. Bytes received before the loss but not yet
//   read are kept: the next sio_read calls on that number hand them over, then one returns
//   kSioDeviceLost, later ones kSioNotOpen. sio_close or sio_open on the number drops what
//   is left. sio_open works again once the device is back.
// Single-threaded: use from the GUI thread.
#ifndef TVM_SERIAL_QT_PCOMM_H
#define TVM_SERIAL_QT_PCOMM_H

#include "pcomm.h"
#include "port_map.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>

QT_BEGIN_NAMESPACE
class QSerialPort;
QT_END_NAMESPACE

namespace tvm {

class QtPComm final : public PComm {
public:
    static constexpr std::int32_t kDefaultWriteTimeoutMs = 500;
    // Received bytes Qt may hold for one port before the system's buffer has to take the
    // rest (and the sender is held back).
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    // True when a device asked to run at asked bit/s has taken it, the system reporting
    // reported bit/s: at most 2 % off, as a driver's divisor may make it.
    static bool RateTaken(std::int32_t asked, std::int32_t reported);

    // Ports numbered by a PortMap built from the environment (see port_map.h).
    QtPComm();
    explicit QtPComm(std::unique_ptr<PortMap> map);
    ~QtPComm() override;  // closes every port still open
    QtPComm(const QtPComm&) = delete;
    QtPComm& operator=(const QtPComm&) = delete;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_ioctl_bps(int port, std::int32_t bps, int mode) override;
    int sio_flowctrl(int port, int mask) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    long sio_getbaud(int port) override;
    int sio_read(int port, char* buf, int len) override;
    int sio_write(int port, const char* buf, int len) override;
    int sio_GetWriteTimeouts(int port, std::int32_t& ms) override;
    int sio_SetWriteTimeouts(int port, std::int32_t ms) override;
    QString DescribePort(int port) override;
    OpenFailureReason LastOpenFailure(int port) override;

    PortMap& Ports() { return *map_; }
    bool IsOpen(int port) const { return open_.contains(port); }

private:
    struct OpenPort;
    OpenPort* Find(int port);
    // Closes the port and frees its handles. A lost port keeps the bytes received and not
    // yet read for sio_read, which then reports the loss.
    void Release(int port, bool lost);
    void CheckVanished(int port, std::uint64_t id);
    // Records why port was refused; returns kSioOpenFailed.
    int Refuse(int port, OpenFailureReason why);
    // Sets rate (bit/s; <= 0: kSioBadParam) and the mode codes of sio_ioctl.
    int SetLine(int port, std::int32_t rate, int mode);
    // kSioOk when ok; else records that the device refused the setting named and returns
    // kSioFailed.
    int LineResult(int port, OpenPort& p, bool ok, const QString& refused);

    std::unique_ptr<PortMap> map_;
    std::map<int, std::unique_ptr<OpenPort>> open_;
    std::map<int, QByteArray> lost_;  // vanished, not yet reported: the bytes left to read
    std::map<int, OpenFailureReason> failures_;
    std::uint64_t nextId_ = 1;
    QObject context_;  // receiver of deferred checks; they die with it
};

}  // namespace tvm

#endif  // TVM_SERIAL_QT_PCOMM_H
