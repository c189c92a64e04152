// The serial library over TCP, for a module behind an Ethernet gateway. One endpoint, one
// port number (1 unless given):
//
//   rtu+tcp://HOST:PORT  RTU frames over a TCP stream, as a serial server in transparent mode
//                        takes them: bytes go out and come back unchanged, so the exchange
//                        engine's framing, echo and late-reply rules apply as on a line.
//   tcp://HOST:PORT      Modbus TCP. Each RTU request written (station, PDU, CRC) goes out as
//                        an MBAP ADU with the next transaction id (mbap::ClientTranslator);
//                        only the response with the outstanding request's id comes back to
//                        sio_read, as the RTU frame it stands for (CRC computed here). Other
//                        responses are dropped, counted, and described to the log when one is
//                        set; so is a gateway's exception 0A/0B (nothing answered behind it),
//                        which the engine then sees as no reply. After replies nobody asked
//                        for, the next awaited one is taken as no reply too (see mbap.h).
//
// HOST is a name, an IPv4 address or [an IPv6 address]; PORT 1..65535.
//
// Contracts beyond PComm's:
// - sio_open connects, waiting up to ConnectTimeoutMs (a blocking wait: the caller's event
//   loop does not run meanwhile). Refused, not found, unreachable, timed out: LastOpenFailure
//   kFailed with the endpoint as device and FailureText() as detail.
// - sio_ioctl, sio_ioctl_bps, sio_flowctrl, sio_DTR, sio_RTS and the write timeouts succeed as
//   no-ops on an open port (the gateway sets the line); sio_getbaud gives the rate last set.
// - sio_read never waits: it takes what the event loop has received, at most kMaxInboxBytes
//   of it: a peer that sends faster than the engine reads (a flooding gateway) loses its
//   oldest bytes, which no exchange awaits any more, and the log says so once per
//   connection ("receive buffer full: ... oldest bytes dropped"). A connection closed by
//   the peer or the network: the bytes received before are handed over first, then one call
//   returns kSioDeviceLost, later ones kSioNotOpen; sio_write returns kSioDeviceLost at once.
//   sio_open connects again.
// - sio_write hands the bytes to the system without waiting; in tcp:// mode anything but one
//   whole RTU frame with a good CRC is refused (kSioFailed) and nothing is sent.
// Single-threaded: use from the thread that owns the event loop.
#ifndef TVM_NET_NET_PCOMM_H
#define TVM_NET_NET_PCOMM_H

#include "mbap.h"
#include "pcomm.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

QT_BEGIN_NAMESPACE
class QTcpSocket;
QT_END_NAMESPACE

namespace tvm::net {

enum class Framing : std::uint8_t { Rtu, Mbap };

struct Endpoint {
    Framing framing = Framing::Mbap;
    QString host;
    quint16 port = 0;

    // "tcp://127.0.0.1:502", "rtu+tcp://[::1]:4001"
    QString Url() const;
    bool operator==(const Endpoint&) const = default;
};

// True for text that names a network port (starts with tcp:// or rtu+tcp://, any case).
bool IsNetworkPort(const QString& text);
// The endpoint of "tcp://HOST:PORT" or "rtu+tcp://HOST:PORT"; nullopt with *why ("give
// tcp://HOST:PORT ...") for anything else.
std::optional<Endpoint> ParseEndpoint(const QString& text, QString* why = nullptr);

// Why the last connection failed or ended.
enum class NetFailure : std::uint8_t {
    kNone,
    kRefused,      // nothing listens there
    kNotFound,     // the host name does not resolve
    kUnreachable,  // no route to the host or its network
    kTimedOut,     // no answer to the connection within the connect timeout
    kLost,         // an open connection was closed by the peer or broke
    kOther,        // anything else, in the system's words
};

class NetPComm final : public PComm {
public:
    static constexpr int kDefaultConnectTimeoutMs = 3000;
    // Received bytes held for sio_read: as much as the serial path's collection buffer holds
    // thrice over, and far more than any exchange's reply (at most 256 bytes).
    static constexpr qsizetype kMaxInboxBytes = 64 * 1024;
    using Log = std::function<void(const std::string& line)>;

    explicit NetPComm(Endpoint endpoint, int port = 1);
    ~NetPComm() override;
    NetPComm(const NetPComm&) = delete;
    NetPComm& operator=(const NetPComm&) = delete;

    const Endpoint& Target() const { return endpoint_; }
    int Number() const { return number_; }
    void SetConnectTimeoutMs(int ms) { connectTimeoutMs_ = ms; }
    int ConnectTimeoutMs() const { return connectTimeoutMs_; }
    // Receives a line for every response or byte dropped ("late reply ...", see mbap.h).
    void SetLog(Log log) { log_ = std::move(log); }

    // Modbus TCP responses dropped (see mbap.h), over every connection.
    const mbap::ClientTranslator::Counts& DroppedReplies() const { return translator_.Dropped(); }
    // Received bytes dropped because kMaxInboxBytes were held, since the last sio_open.
    std::uint64_t DroppedBytes() const { return droppedBytes_; }

    NetFailure LastFailure() const { return failure_; }
    // The last failure in the operator's words, with what to check:
    //   kRefused     "connection refused: nothing listens on port 502 of 10.0.0.7 (check the
    //                 gateway's address and port)"
    //   kNotFound    "host gw.example not found (check the name, or give the gateway's IP
    //                 address)"
    //   kUnreachable "host unreachable (check the address and this computer's network)"
    //   kTimedOut    "no answer from 10.0.0.7 port 502 within 3 s (is the gateway on, at
    //                 this address, and not blocked by a firewall?)"
    //   kLost        "the connection was closed (the gateway ended it, or the network
    //                 went down)"
    //   kOther       "cannot connect: <the system's words>"
    QString FailureText() const;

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
    // kSioOk when port is this one and open; kSioNotOpen otherwise.
    int Check(int port) const;
    void Pull();
    void OnDisconnected();
    void Fail(NetFailure why, const QString& detail);
    void Release();
    void Emit(const std::string& line) const;
    void Hold(const char* bytes, qsizetype n);

    Endpoint endpoint_;
    int number_;
    int connectTimeoutMs_ = kDefaultConnectTimeoutMs;
    std::unique_ptr<QTcpSocket> socket_;
    bool lost_ = false;               // closed under us, loss not yet reported by sio_read
    QByteArray inbox_;                // RTU bytes for sio_read, at most kMaxInboxBytes
    std::uint64_t droppedBytes_ = 0;  // since the connection was opened
    mbap::ClientTranslator translator_;
    NetFailure failure_ = NetFailure::kNone;
    QString detail_;  // kOther: the system's words
    std::int32_t rate_ = 0;
    std::int32_t writeTimeoutMs_ = 500;
    Log log_;
    QObject context_;
};

}  // namespace tvm::net

#endif  // TVM_NET_NET_PCOMM_H
