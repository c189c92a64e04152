// tvm84h bridge --com N GATEWAY: COM<N> of the port directory carried to a Modbus gateway
// (the bridge library), until SIGTERM, SIGINT or SIGHUP.
#include "bridge.h"
#include "commands.h"
#include "event_waiter.h"
#include "net_pcomm.h"
#include "port_map.h"

#include <QCoreApplication>

namespace tvm::cli {

Exit RunBridge(const CommonOptions& common, const BridgeArgs& args) {
    QString why;
    const std::optional<net::Endpoint> endpoint =
        net::ParseEndpoint(QString::fromStdString(args.gateway), &why);
    if (!endpoint) {
        Error("bridge: " + why.toStdString());
        return Exit::Usage;
    }
    bridge::BridgeConfig config;
    config.portDir = qEnvironmentVariableIsSet(PortMap::kPortDirEnv)
                         ? qEnvironmentVariable(PortMap::kPortDirEnv)
                         : PortMap::DefaultPortDir();
    config.com = args.com;
    config.framing =
        endpoint->framing == net::Framing::Mbap ? bridge::Framing::Mbap : bridge::Framing::Rtu;
    config.host = endpoint->host;
    config.port = endpoint->port;
    config.gatewayName = endpoint->Url();
    bridge::Bridge bridge(config, common.verbose,
                          [](const QString& line) { Note("bridge: " + line.toStdString()); });
    if (!bridge.Start(&why)) {
        Error("bridge: " + why.toStdString());
        return Exit::Port;
    }
    Note("bridge: " + bridge.LinkPath().toStdString() + " -> " + bridge.PtyPath().toStdString() +
         " carries RTU frames to " + config.gatewayName.toStdString() +
         "; SIGTERM or Ctrl+C ends it");
    while (!StopRequested()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const bridge::BridgeCounts& n = bridge.Counts();
    Note("bridge: ended; " + std::to_string(n.requests) + " requests, " +
         std::to_string(n.replies) + " replies, " + std::to_string(n.whileAway) +
         " while the gateway was away");
    return Exit::Ok;
}

}  // namespace tvm::cli
