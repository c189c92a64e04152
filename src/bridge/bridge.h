// A serial port of the port directory that is really a Modbus gateway: COM<n> there becomes
// a link to a pseudo-terminal whose RTU frames BridgeCore carries to the gateway over TCP.
// The console and the tool open COM<n> as any serial port.
//
// Start() makes the pseudo-terminal (raw, its other end held open here, so a master may open
// and close it as often as it likes), makes the link (refused when COM<n> exists and leads to
// a device; a link left dangling by a bridge that was killed is replaced), and starts
// connecting; beside the link a note names the gateway (PortMap::BridgedGateway), for the
// messages of a master that gets no reply on COM<n>. The connection is kept: when it cannot be made or breaks, it is tried again
// every ReconnectMs while requests meanwhile get no reply. The destructor removes the link
// and the note (when the link still leads to this bridge's pseudo-terminal) and closes
// everything.
// Single-threaded: use from the thread that owns the event loop.
#ifndef TVM_BRIDGE_BRIDGE_H
#define TVM_BRIDGE_BRIDGE_H

#include "bridge_core.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
class QTcpSocket;
QT_END_NAMESPACE

namespace tvm::bridge {

struct BridgeConfig {
    QString portDir;  // where COM<com> is made
    int com = 0;      // 1..255
    Framing framing = Framing::Mbap;
    QString host;
    quint16 port = 0;
    QString gatewayName;  // for the log: "tcp://127.0.0.1:502"
    int reconnectMs = 1000;
};

class Bridge final : public QObject, private BridgeOutput {
    Q_OBJECT
public:
    // log gets each line for the operator; detail lines only when verbose.
    using LogFn = std::function<void(const QString& line)>;
    Bridge(BridgeConfig config, bool verbose, LogFn log);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // false with *why when the pseudo-terminal or the link cannot be made.
    bool Start(QString* why);
    QString LinkPath() const { return link_; }
    QString PtyPath() const { return ptyPath_; }
    bool GatewayUp() const { return core_.Up(); }
    const BridgeCounts& Counts() const { return core_.Counts(); }

signals:
    void GatewayChanged(bool up);

private:
    void ToLine(std::span<const std::uint8_t> bytes) override;
    void ToGateway(std::span<const std::uint8_t> bytes) override;
    void Log(bool detail, const std::string& line) override;
    void ReadLine();
    void Connect();
    void Connected();
    void Broken(const QString& why);
    void ArmTick();
    std::int64_t NowUs() const { return clock_.nsecsElapsed() / 1000; }

    BridgeConfig config_;
    bool verbose_;
    LogFn log_;
    BridgeCore core_;
    int master_ = -1;
    int slave_ = -1;
    QString ptyPath_;
    QString link_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTcpSocket> socket_;
    QTimer reconnect_;
    QTimer tick_;
    QElapsedTimer clock_;
    bool toldAway_ = false;  // "gateway away" said since the last connection
};

}  // namespace tvm::bridge

#endif  // TVM_BRIDGE_BRIDGE_H
