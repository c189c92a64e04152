// The master's names as the subcommands use them: the tool is a client of src/master, and its
// code reads as if those names were its own.
#ifndef TVM_CLI_MASTER_NAMES_H
#define TVM_CLI_MASTER_NAMES_H

#include "event_waiter.h"
#include "line.h"
#include "port_access.h"
#include "read_module.h"
#include "session.h"
#include "transaction.h"

namespace tvm::cli {

using master::ApplyLine;
using master::Describe;
using master::DiagnoseOpenFailure;
using master::EventWaiter;
using master::Exchange;
using master::ExchangeOptions;
using master::InstallStopSignals;
using master::kMaxRate;
using master::kMinRate;
using master::LineSettings;
using master::LineTiming;
using master::Link;
using master::ListedRates;
using master::OpenDiagnosis;
using master::OpenLine;
using master::OpenProblem;
using master::Outcome;
using master::Parity;
using master::ParityName;
using master::ParsePort;
using master::ParsePortList;
using master::ParseParity;
using master::PortAccess;
using master::PortChoice;
using master::PortLabel;
using master::RateSupported;
using master::Status;
using master::StatusOf;
using master::StopRequested;
using master::Transact;
using master::Waiter;

}  // namespace tvm::cli

#endif  // TVM_CLI_MASTER_NAMES_H
