#include "reply_check.h"

#include <algorithm>

namespace tvm {
namespace {

QString Hex(std::span<const std::uint8_t> bytes) {
    return QString::fromStdString(codec::GetHEXString(ByteBuffer(bytes.begin(), bytes.end())));
}

}  // namespace

BurstReport AssessBurst(std::span<const std::uint8_t> burst,
                        const std::optional<device::Request>& pending) {
    BurstReport report;
    if (pending) {
        report.reply = device::FindReply(burst, *pending);
    }
    const device::Reply& reply = report.reply;
    if (reply.kind != device::ReplyKind::None) {
        const std::size_t end = reply.offset + reply.length;
        if (reply.offset > 0) {
            report.before << QStringLiteral("skipped: ") + Hex(burst.first(reply.offset));
        }
        report.frame = ByteBuffer(burst.begin() + static_cast<std::ptrdiff_t>(reply.offset),
                                  burst.begin() + static_cast<std::ptrdiff_t>(end));
        if (reply.kind == device::ReplyKind::Exception) {
            report.after << QString::fromStdString(device::DescribeException(reply.exception));
        }
        if (end < burst.size()) {
            report.after << QStringLiteral("skipped: ") + Hex(burst.subspan(end));
        }
        return report;
    }
    if (device::CrcHolds(burst)) {
        report.frame = ByteBuffer(burst.begin(), burst.end());
        const QString why = pending
                                ? QString::fromStdString(device::ExplainMismatch(burst, *pending))
                                : QStringLiteral("no request is waiting for a reply");
        report.after << QStringLiteral("ignored: ") + why;
        return report;
    }
    // Not one frame: an answer to nothing we asked may still stand inside (an echo of our
    // request followed by another station's reply).
    if (pending) {
        const std::string why = device::ExplainMismatch(burst, *pending);
        if (why != device::kBadCrc) {
            report.before
                << QStringLiteral("ignored: %1 (%2)").arg(Hex(burst), QString::fromStdString(why));
            return report;
        }
    }
    report.before << QStringLiteral("receive (bad CRC): ") + Hex(burst);
    return report;
}

QString NoReplyText(std::uint8_t station) {
    const QString from =
        station == 0 ? QStringLiteral("any station") : QStringLiteral("station %1").arg(station);
    return QStringLiteral("no reply from %1 (check port, baud rate, parity and station)").arg(from);
}

int ReplyDeadlineMs(std::int32_t baud, bool parity, int stopBits, const device::Request& request) {
    const std::size_t chars =
        device::kRequestLength + std::max(device::ReplyLength(request), device::kExceptionLength);
    const std::int64_t wireMs = (device::CharTimeUs(baud, parity, stopBits, chars) + 999) / 1000;
    return static_cast<int>(std::min<std::int64_t>(wireMs, 60'000)) + kReplyGraceMs;
}

}  // namespace tvm
