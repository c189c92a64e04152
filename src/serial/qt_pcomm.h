// The serial library over Qt SerialPort: one QSerialPort per open port number, numbers
// mapped to devices by a PortMap.
//
// Contracts beyond PComm's:
// - sio_open is exclusive: a port that another program or another QtPComm holds is
//   refused (Qt's lock file, TIOCEXCL, and on Unix flock(LOCK_EX) on the handle, which also
//   holds against root). A port open here is never opened twice.
// - sio_read never waits: it takes what has arrived (at most len bytes).
// - sio_write waits at most the write timeout in force (default kDefaultWriteTimeoutMs);
//   bytes that could not be handed to the system by then are discarded, never sent late.
// - A device without modem lines (a pseudo-terminal) accepts sio_DTR and sio_RTS.
// - A pseudo-terminal has no character framing: Linux keeps its rate and stop bits but
//   clears PARENB and forces 8 data bits. sio_ioctl accepts every parity and data-bits code
//   there and marks the parity in bits the pty keeps (see tty_line.h), so a peer on the
//   other side can tell which settings the port asked for.
// - A device that vanishes while open (USB adapter pulled, pty peer closed): the handle is
//   released at once (no busy event loop, the adapter can come back under its name), the
//   next sio_read on that number returns kSioDeviceLost once, later reads kSioNotOpen;
//   sio_write returns at once with an error. sio_open works again once the device is back.
// Single-threaded: use from the GUI thread.
#ifndef TVM_SERIAL_QT_PCOMM_H
#define TVM_SERIAL_QT_PCOMM_H

#include "pcomm.h"
#include "port_map.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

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

    // Ports numbered by a PortMap built from the environment (see port_map.h).
    QtPComm();
    explicit QtPComm(std::unique_ptr<PortMap> map);
    ~QtPComm() override;  // closes every port still open
    QtPComm(const QtPComm&) = delete;
    QtPComm& operator=(const QtPComm&) = delete;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int port, int mask) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    long sio_getbaud(int port) override;
    int sio_read(int port, char* buf, int len) override;
    int sio_write(int port, const char* buf, int len) override;
    int sio_GetWriteTimeouts(int port, std::int32_t& ms) override;
    int sio_SetWriteTimeouts(int port, std::int32_t ms) override;
    QString DescribePort(int port) override;

    PortMap& Ports() { return *map_; }
    bool IsOpen(int port) const { return open_.contains(port); }

private:
    struct OpenPort;
    OpenPort* Find(int port);
    // Closes the port and frees its handle; a lost port's next sio_read reports it.
    void Release(int port, bool lost);
    void CheckVanished(int port, std::uint64_t id);
    int LineResult(OpenPort& p, bool ok);

    std::unique_ptr<PortMap> map_;
    std::map<int, std::unique_ptr<OpenPort>> open_;
    std::set<int> lost_;  // vanished; not yet reported by sio_read
    std::uint64_t nextId_ = 1;
    QObject context_;  // receiver of deferred checks; they die with it
};

}  // namespace tvm

#endif  // TVM_SERIAL_QT_PCOMM_H
