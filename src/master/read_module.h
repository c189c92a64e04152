// The reading of one module as watch and the service take it: temperature, then humidity (two
// requests, since the registers are not adjacent), the pair's one status, and the outcomes
// themselves for whoever counts requests or notices a lost port.
#ifndef TVM_MASTER_READ_MODULE_H
#define TVM_MASTER_READ_MODULE_H

#include "reading.h"
#include "session.h"

#include <cstdint>
#include <optional>

namespace tvm::master {

struct ModuleRead {
    device::Reading reading;
    Outcome temperature;
    std::optional<Outcome> humidity;  // asked only once the temperature came
};

// The status of a reading whose request ended so ("ok" for an answer; the sensor error is the
// caller's to tell from the value): NoReply and OtherStation are "no-reply", BadCrc and
// Unexpected "crc", PortLost and PortError "port-lost".
device::ReadingStatus ReadingStatusOf(Status status);

// Reads station's temperature and humidity on an open session (a closed one gives port-lost
// without a request). The reading names the station that answered (station 0 reaches any
// module), else the one asked; a sensor error in either value leaves both out.
ModuleRead ReadModule(Session& session, std::uint8_t station);

}  // namespace tvm::master

#endif  // TVM_MASTER_READ_MODULE_H
