#include "line_settings.h"

#include "registers.h"

#include <algorithm>

namespace tvm::sim {

std::optional<LineSettings> FromModuleCodes(std::uint16_t baudCode, std::uint16_t parity,
                                            std::uint16_t stopBits) {
    const auto module = device::LineFromCodes(baudCode, parity, stopBits);
    if (!module) {
        return std::nullopt;
    }
    LineSettings line;
    line.baud = module->baud;
    line.parity = module->parity == 'O'   ? Parity::kOdd
                  : module->parity == 'E' ? Parity::kEven
                                          : Parity::kNone;
    line.stopBits = module->stopBits;
    return line;
}

int BitsPerChar(const LineSettings& line) {
    return 1 + line.dataBits + (line.parity == Parity::kNone ? 0 : 1) + line.stopBits;
}

int QuietGapMs(const LineSettings& line) {
    constexpr int kMinGapMs = 2;
    if (line.baud <= 0) {
        return kMinGapMs;
    }
    // 3.5 characters = 7 half characters; ceil(7 * bits * 1000 / (2 * baud)).
    const std::int64_t num = 7LL * BitsPerChar(line) * 1000;
    const std::int64_t den = 2LL * line.baud;
    const auto ms = static_cast<int>((num + den - 1) / den);
    return std::max(ms, kMinGapMs);
}

QString Describe(const LineSettings& line) {
    const QString rate = line.baud > 0 ? QString::number(line.baud) : QStringLiteral("?");
    const QChar parity = QChar::fromLatin1(ParityLetter(line.parity));
    return QStringLiteral("%1 %2%3%4").arg(rate).arg(line.dataBits).arg(parity).arg(line.stopBits);
}

std::optional<Parity> ParseParity(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none") || t == QLatin1String("n")) {
        return Parity::kNone;
    }
    if (t == QLatin1String("odd") || t == QLatin1String("o")) {
        return Parity::kOdd;
    }
    if (t == QLatin1String("even") || t == QLatin1String("e")) {
        return Parity::kEven;
    }
    return std::nullopt;
}

}  // namespace tvm::sim
