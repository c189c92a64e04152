// What scan prints, for a serial port and for a gateway alike: the station list it takes, one
// line per module found, and the progress line on a terminal.
#ifndef TVM_CLI_SCAN_OUTPUT_H
#define TVM_CLI_SCAN_OUTPUT_H

#include "scan.h"
#include "cli_session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvm::cli {

// Stations from "0", "1-247", "1,5,17-20", ascending, each once; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> ParseStations(const std::string& text);
// "station 1 at 9600 8N1 answers slowly (about 82 ms, ...): give it -t 200 (or more) ..."
std::string SlowModuleNote(const ScanHit& hit);

// One module found, as text, CSV or JSON. gateway: the URL of the network port it was found
// behind, which has no line settings of its own (text leaves them out, CSV and JSON leave
// them empty or null); empty for a serial port (COMn and the settings it answered at).
std::string ScanHitLine(const ScanHit& hit, Format format, const std::string& gateway = {});
// The CSV header of those lines.
inline constexpr const char* kScanCsvHeader = "port,baud,parity,stop_bits,station,temperature";

// "scanning WHAT: d/t probes, f found" on standard error, kept on one line, when standard
// error is a terminal and the frames are not being logged.
class ScanProgressLine {
public:
    explicit ScanProgressLine(bool verbose);
    void Show(const std::string& what, const ScanProgress& progress);
    // Takes the line away before anything else is printed.
    void Clear();

private:
    bool enabled_;
    bool shown_ = false;
};

}  // namespace tvm::cli

#endif  // TVM_CLI_SCAN_OUTPUT_H
