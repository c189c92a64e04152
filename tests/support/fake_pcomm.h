// A recording, scriptable serial library for tests. Every call is logged as text, for
// example "sio_ioctl(5,12,3)"; the queries sio_read and LastOpenFailure are not. Ports are
// openable only when declared; a port that is not says why (no device unless a refusal is
// set); bytes to be read are queued per port (one queued chunk per sio_read); a write hook
// lets a test play the device.
#ifndef TVM_TESTS_FAKE_PCOMM_H
#define TVM_TESTS_FAKE_PCOMM_H

#include "frame_codec.h"
#include "pcomm.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>

namespace tvm::test {

class FakePComm : public PComm {
public:
    struct Port {
        bool openable = false;
        bool open = false;
        bool vanished = false;
        int baudCode = -1;       // -1 also after a rate set in bit/s
        std::int32_t rate = -1;  // bit/s, by code or in bit/s
        int mode = -1;
        int flowMask = -1;
        int dtr = -1;
        int rts = -1;
        std::int32_t writeTimeout = 0;
        int writeLimit = -1;             // sio_write takes at most this many bytes (-1: all)
        std::deque<ByteBuffer> inbound;  // chunks still to be read
        ByteBuffer written;              // everything written, in order
        // Why sio_open is refused while the port is not openable.
        OpenFailureReason refusal{OpenFailure::kNoDevice};
    };

    // Declares which port numbers can be opened.
    void SetOpenable(std::initializer_list<int> ports);
    // Queues one chunk for the next sio_read on port.
    void QueueRead(int port, const ByteBuffer& chunk);
    // Makes port behave like a device that vanished while open.
    void Vanish(int port);
    // Makes the named call fail: "sio_ioctl", "sio_ioctl_bps" (recorded as the rate refused),
    // "sio_flowctrl", "sio_DTR", "sio_RTS" (recorded as failed), "sio_write",
    // "sio_GetWriteTimeouts", "sio_SetWriteTimeouts".
    void FailCall(const QString& name) { failing_.insert(name); }
    std::set<QString>& failing() { return failing_; }
    // Port n is not openable, for the reason given.
    void Refuse(int port, OpenFailureReason why);

    // Called after every sio_write with the bytes written (a test can queue a reply).
    std::function<void(int port, const ByteBuffer& bytes)> onWrite;

    Port& port(int n) { return ports_[n]; }
    QStringList& calls() { return calls_; }
    // Calls whose name starts with prefix.
    QStringList CallsNamed(const QString& prefix) const;
    // Rate in bit/s that port n was last set to, or -1.
    long RateOf(int n);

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

private:
    void Log(const QString& call) { calls_.append(call); }
    // True when the named call is made to fail; a failing setting is recorded for port.
    bool Fails(const QString& name, int port);
    std::map<int, Port> ports_;
    std::set<QString> failing_;
    std::map<int, OpenFailureReason> failures_;
    QStringList calls_;
};

}  // namespace tvm::test

#endif  // TVM_TESTS_FAKE_PCOMM_H
