#include "reply_check.h"

#include <algorithm>

namespace tvm {
namespace {

QString Hex(std::span<const std::uint8_t> bytes) {
    return QString::fromStdString(codec::GetHEXString(ByteBuffer(bytes.begin(), bytes.end())));
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

BurstReport AssessBurst(std::span<const std::uint8_t> burst, device::PendingRequest* pending,
                        const std::optional<device::Request>& givenUp) {
    BurstReport report;
    std::optional<device::Mismatch> mismatch;  // what the burst held instead of an answer
    if (pending != nullptr) {
        const device::Assessment found = pending->Feed(burst);
        report.verdict = found.verdict;
        report.reply = found.reply;
        mismatch = found.mismatch;
    } else if (givenUp) {
        const device::Reply late = device::FindReply(burst, *givenUp);
        if (late.kind != device::ReplyKind::None) {
            report.before << Text(device::LateText(late.station)) << Hex(burst);
            return report;
        }
    }
    const device::Reply& reply = report.reply;
    if (report.verdict != device::Verdict::Waiting) {
        const std::size_t end = reply.offset + reply.length;
        if (reply.offset > 0) {
            report.before << QStringLiteral("skipped: ") + Hex(burst.first(reply.offset));
        }
        report.frame = ByteBuffer(burst.begin() + static_cast<std::ptrdiff_t>(reply.offset),
                                  burst.begin() + static_cast<std::ptrdiff_t>(end));
        if (reply.kind == device::ReplyKind::Exception) {
            report.after << Text(device::DescribeException(reply.exception));
        }
        if (end < burst.size()) {
            report.after << QStringLiteral("skipped: ") + Hex(burst.subspan(end));
        }
        return report;
    }
    const QString nothingWaits = QStringLiteral("no request is waiting for a reply");
    if (device::CrcHolds(burst)) {
        report.frame = ByteBuffer(burst.begin(), burst.end());
        const QString why = mismatch ? Text(mismatch->why) : nothingWaits;
        report.after << QStringLiteral("ignored: ") + why;
        return report;
    }
    // Not one frame: frames may still stand inside (an echo of our request followed by
    // another station's reply, two frames sent by themselves).
    QString why;
    if (mismatch) {
        if (mismatch->kind != device::MismatchKind::BadCrc) {
            why = Text(mismatch->why);
        }
    } else if (pending == nullptr && device::FindFrame(burst)) {
        why = nothingWaits;
    }
    if (!why.isEmpty()) {
        report.before << QStringLiteral("ignored: %1 (%2)").arg(Hex(burst), why);
        return report;
    }
    report.before << QStringLiteral("receive (bad CRC): ") + Hex(burst);
    return report;
}

int ReplyDeadlineMs(const device::LineSettings& line, const device::Request& request) {
    const std::int64_t us =
        device::ReplyDeadlineUs(line, request, std::int64_t{kReplyGraceMs} * 1000);
    return static_cast<int>(std::min<std::int64_t>((us + 999) / 1000, 60'000 + kReplyGraceMs));
}

}  // namespace tvm
