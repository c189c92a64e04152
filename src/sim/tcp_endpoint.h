// The simulator as an Ethernet gateway: the module served to one TCP client at a time.
//
//   RTU over TCP (rtu+tcp://): the client's bytes go to the module server unchanged and its
//   replies (and unsolicited frames) come back unchanged, as from a serial server in
//   transparent mode. The server cuts frames by the quiet gap as on a line.
//   Modbus TCP (tcp://, --mbap): each MBAP request (mbap::Decoder) becomes the RTU frame it
//   stands for (unit, PDU, CRC) and goes to the module server as a whole frame (FrameReceived:
//   its length says where it ends, so no quiet gap is waited); requests are taken one at a
//   time, in order. The first CRC-valid frame the module sends for it goes back as the
//   response, with the request's transaction id and unit id and the PDU without CRC. When the
//   module sends nothing within the target timeout, the response is exception 0B (gateway
//   target device failed to respond), as a gateway answers. Unsolicited frames are dropped.
//
// At most kMaxQueuedRequests Modbus TCP requests wait their turn, as a gateway's queue holds:
// while it is full, nothing more is read from the client (its bytes wait in the system's
// buffers, then TCP holds the client back), and reading goes on as requests are answered.
//
// Line settings are not judged over TCP (PeerSettings is nullopt). A second client waits in
// the queue of the listening socket until the first has closed its connection.
#ifndef TVM_SIM_TCP_ENDPOINT_H
#define TVM_SIM_TCP_ENDPOINT_H

#include "mbap.h"
#include "module_server.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QTcpServer;
class QTcpSocket;
QT_END_NAMESPACE

namespace tvm::sim {

struct ListenAddress {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 0;  // 0: any free port
};

// "8502": 127.0.0.1:8502 (the loopback only); "0.0.0.0:8502", "192.168.1.5:8502",
// "[::1]:8502"; port 0 picks a free port. nullopt with *why for anything else.
std::optional<ListenAddress> ParseListenAddress(const QString& text, QString* why);

class TcpEndpoint final : public QObject, public Transport {
    Q_OBJECT
public:
    // How long the module is waited for before a Modbus TCP request is answered with
    // exception 0B, beyond the reply delay the faults add.
    static constexpr int kTargetTimeoutMs = 200;
    // Requests held waiting for the module, and bytes taken from the client at a time.
    static constexpr std::size_t kMaxQueuedRequests = 16;
    static constexpr qint64 kReadChunkBytes = 4096;

    // Listening at once; nullptr and *error when the address cannot be taken. extraWaitMs is
    // added to the target timeout (the reply faults' delays).
    static std::unique_ptr<TcpEndpoint> Listen(const ListenAddress& at, bool mbap, int extraWaitMs,
                                               QString* error);
    ~TcpEndpoint() override;

    // "rtu+tcp://127.0.0.1:8502" or "tcp://127.0.0.1:8502", with the port actually taken.
    QString Url() const;

    void Write(const ByteBuffer& bytes) override;
    // Modbus TCP requests received and not yet handed to the module.
    std::size_t QueuedRequests() const { return queue_.size(); }
    std::optional<LineSettings> PeerSettings() override { return std::nullopt; }

signals:
    // RTU bytes for the module server (RTU over TCP).
    void BytesReceived(const tvm::ByteBuffer& bytes);
    // A whole RTU frame for the module server (Modbus TCP).
    void FrameReceived(const tvm::ByteBuffer& frame);
    // Clients coming and going, and what is dropped ("client 127.0.0.1:40312 connected").
    void Trace(const QString& line);

private:
    TcpEndpoint(std::unique_ptr<QTcpServer> server, bool mbap, int targetTimeoutMs);
    void TakeNextClient();
    void OnClientBytes();
    void OnClientGone();
    void StartNextRequest();
    void Respond(const mbap::Bytes& pdu);
    void OnTargetTimeout();

    std::unique_ptr<QTcpServer> server_;
    bool mbap_;
    QPointer<QTcpSocket> client_;
    // Modbus TCP
    mbap::Decoder decoder_;
    std::deque<mbap::Adu> queue_;
    std::optional<mbap::Adu> pending_;  // the request the module is working on
    ByteBuffer reply_;                  // what the module sent for it so far
    QTimer targetTimer_;
};

}  // namespace tvm::sim

#endif  // TVM_SIM_TCP_ENDPOINT_H
