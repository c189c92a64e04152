// The search for modules: every port of a plan probed side by side, each port walking its
// line settings and stations one probe at a time.
//
// A probe is a temperature read. To station 0 (the default) every module on the line
// answers; with a list of stations each is asked in turn. A probe that draws an answer (or
// an exception: something that speaks Modbus is there) is a find. A reply from station 0
// names no address, so the address register is read next; then the module's stop-bit
// register, to report its own setting, since a receiver set to one stop bit also takes
// frames sent with two. A port stops walking after the first line setting at which something
// answered.
//
// Reply timeout of a probe: the wire times of request and reply, t3.5, and kAllowanceMs for
// the module's turnaround and an adapter's latency: 53 ms at 115200 8N1, 220 ms at 1200 8E1.
// A probe that draws nothing guards the line (transaction.h): the next probe waits until the
// line has been quiet for twice that timeout. A reply later still may answer the next probe,
// at the next setting; so a find counts only when the reads that follow it (the address, the
// stop bits) are answered at the same setting too.
// A silent port at the default plan (the 9 module rates, 3 parities, 1 stop bit, station 0)
// costs 27 probes, about 5.3 s with the guards, the same for 16 ports as for one: the ports
// are walked side by side.
//
// A shared line: several modules answer station 0 at once and their replies collide, so the
// probe draws a garbled reply (bad CRC, or a frame that does not fit). Something is there:
// the port then asks the sweep stations (1 to 247 unless the plan names others) one at a time
// at that setting, confirms each that answers as above, and stops walking settings when any
// did. Between sweep probes the line is not guarded: a late reply carries its own station
// and cannot answer a probe to another, so a silent station costs one probe timeout and the
// request's wire time (1-247: about 13 s at 115200, 16 s at 9600).
#ifndef TVM_CLI_SCAN_H
#define TVM_CLI_SCAN_H

#include "master_names.h"
#include "pcomm.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tvm::cli {

// Reply timeout of a probe through a gateway (scan -p tcp://...): the gateway's line and its
// own latency are not known here.
inline constexpr int kNetworkProbeMs = 300;

struct ScanPlan {
    std::vector<int> ports;
    std::vector<LineSettings> lines;     // in the order tried
    std::vector<std::uint8_t> stations;  // {0}: the broadcast probe
    // Asked one at a time where station 0 draws a garbled reply; empty: 1 to 247.
    std::vector<std::uint8_t> sweep;
    std::int64_t timeoutUs = 0;  // 0: ScanTimeoutUs of each line
    device::EchoMode echo = device::EchoMode::Auto;
    // False where a late reply cannot answer a later probe (Modbus TCP matches transaction
    // ids): no quiet time after a silent probe.
    bool lateGuard = true;
};

struct ScanHit {
    int port = 0;
    LineSettings line;                         // the settings the module answered at
    std::uint8_t station = 0;                  // the module's address
    std::optional<std::uint16_t> temperature;  // raw register value
    std::optional<int> moduleStopBits;         // from its stop-bit register
    std::optional<std::uint8_t> exception;     // it answered the probe with an exception
    // It answered only when asked again with the slow timeout, after its reply to a probe
    // came late: about how long it took to answer, in milliseconds.
    std::optional<std::int64_t> slowMs;
};

struct ScanProgress {
    int done = 0;
    int total = 0;
    int found = 0;
};

class Scan {
public:
    static constexpr std::int64_t kAllowanceMs = 50;
    // A setting where a valid reply came after its probe had been given up is probed again
    // with this timeout: a module is there, answering slowly.
    static constexpr std::int64_t kSlowTimeoutUs = 1'000'000;
    // The module rates a port can be set to (RateSupported), the factory setting (9600)
    // first, then the fastest first.
    static std::vector<std::int32_t> DefaultRates();
    // Every rate x parity x stop bits, rate-major.
    static std::vector<LineSettings> Lines(const std::vector<std::int32_t>& rates,
                                           const std::vector<Parity>& parities,
                                           const std::vector<int>& stopBits);
    static std::int64_t TimeoutUs(const LineSettings& line);

    Scan(PComm& pcomm, Waiter& waiter, ScanPlan plan);

    std::function<void(const ScanHit&)> onHit;
    std::function<void(const ScanProgress&)> onProgress;
    // A port of the plan that could not be opened (sio_open's result).
    std::function<void(int port, int result)> onPortFailed;
    // Polled between steps; true ends the walk.
    std::function<bool()> stop;
    // Frame lines of every port, prefixed "COMn ".
    std::function<void(int port, const std::string& line)> onFrame;
    // A port starts asking stations one at a time (a shared line), at line.
    std::function<void(int port, const LineSettings& line, std::size_t stations)> onSweep;

    // Walks every port to its end. Returns the number of modules found.
    int Run();

private:
    struct Walk;
    void StartProbe(Walk& w);
    bool NextLine(Walk& w);
    // The stations of a line are done: listen at it until its guard clears (a slow module's
    // reply still comes in at the rate it was asked at), then ask again slowly or go on.
    void EndLine(Walk& w);
    // Steps a walk that listens at the end of a line; true while it still listens.
    bool Linger(Walk& w, std::int64_t nowUs, std::int64_t& wakeUs);
    void Finished(Walk& w, const Outcome& outcome);
    std::uint8_t ProbeStation(const Walk& w) const;

    PComm& pcomm_;
    Waiter& waiter_;
    ScanPlan plan_;
    ScanProgress progress_;
};

}  // namespace tvm::cli

#endif  // TVM_CLI_SCAN_H
