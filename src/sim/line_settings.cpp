#include "line_settings.h"

#include "registers.h"

namespace tvm::sim {

std::optional<LineSettings> FromModuleCodes(std::uint16_t baudCode, std::uint16_t parity,
                                            std::uint16_t stopBits) {
    return device::LineFromCodes(baudCode, parity, stopBits);
}

int QuietGapMs(const LineSettings& line) {
    return static_cast<int>((device::LineTiming::Of(line).t35Us + 999) / 1000);
}

QString LineText(const LineSettings& line) {
    return QString::fromStdString(device::Describe(line));
}

std::optional<Parity> ParseParity(const QString& text) {
    return device::ParseParity(text.toStdString());
}

}  // namespace tvm::sim
