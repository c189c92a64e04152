// What the tool does differently when its port is a gateway (tcp://, rtu+tcp://): the line
// options it cannot apply, the echo a Modbus TCP gateway cannot have, and the frames the
// transport drops in the -v log.
#ifndef TVM_CLI_NETWORK_SESSION_H
#define TVM_CLI_NETWORK_SESSION_H

#include "net_pcomm.h"
#include "session.h"
#include "transaction.h"

#include <string>
#include <vector>

namespace tvm::cli {

// Says once per run on standard error that the line options given do not apply to url:
//   "tvm84h: -b and --parity do not apply to tcp://10.0.0.7:502: the gateway sets the line"
// Nothing when given is empty.
void NoteNetworkLine(const std::vector<std::string>& given, const std::string& url);

// A link over pcomm: a Modbus TCP gateway returns no echo, so an echo left to be learned is
// off (a write need not wait for a second copy); with -v the transport's drops are logged.
void ConfigureNetworkLink(net::NetPComm& pcomm, Link& link, const CommonOptions& options);

}  // namespace tvm::cli

#endif  // TVM_CLI_NETWORK_SESSION_H
