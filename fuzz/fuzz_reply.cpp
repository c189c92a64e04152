// Feeds arbitrary bursts to the reply finder and the mismatch explanation. The first six
// bytes are a request body: station, function (03, or 06 when bit 2 is set, so the bytes of
// a real request body select that request), register, and the value of a write or the
// quantity of a read (taken into 1..125). The rest is the burst received after it.
// Properties checked:
//   - a found reply lies inside the burst, passes its CRC, comes from the requested station
//     (any station after a request to station 0) and is of a kind the function allows, with
//     the layout that kind has;
//   - it is the first frame in the burst that answers the request, and when none is found no
//     offset holds a frame that does;
//   - ExplainMismatch is never empty, and ClassifyMismatch says BadCrc exactly when the
//     explanation is "bad CRC".
// Set max_len to the size of a burst (20 480) so long runs of 0xFF, 0x00 and noise are tried:
// with a per-input time limit, a finder slower than linear shows up as a timeout.
#include "reply_rules.h"
#include "modbus.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

using tvm::device::Function;
using tvm::device::ReplyKind;
using tvm::device::Request;

constexpr std::size_t kPrefix = 6;
constexpr std::uint16_t kMaxQuantity = 125;

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

std::uint16_t WordAt(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

Request RequestFrom(const std::uint8_t* data) {
    Request request;
    request.station = data[0];
    request.function = (data[1] & 0x04) != 0 ? Function::WriteSingle : Function::ReadHolding;
    request.reg = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    request.value = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
    if (request.function == Function::ReadHolding) {
        const auto quantity = static_cast<std::uint16_t>(request.value % kMaxQuantity);
        request.value = quantity == 0 ? kMaxQuantity : quantity;
    }
    return request;
}

bool StationMatches(std::uint8_t station, const Request& request) {
    return request.station == 0 || station == request.station;
}

// Whether the frame at offset answers request, straight from the frame layouts: the station,
// then an exception reply to the function, or the normal reply with the right byte count
// (reads) or register (writes); its CRC holds. At most 255 bytes are looked at per offset.
bool AnswersAt(std::span<const std::uint8_t> burst, std::size_t offset, const Request& request) {
    const auto rest = burst.subspan(offset);
    if (rest.size() < tvm::device::kExceptionLength || !StationMatches(rest[0], request)) {
        return false;
    }
    const auto function = static_cast<std::uint8_t>(request.function);
    if (rest[1] == (function | tvm::device::kExceptionFlag)) {
        return tvm::device::CrcHolds(rest.first(tvm::device::kExceptionLength));
    }
    const std::size_t length = tvm::device::ReplyLength(request);
    if (rest[1] != function || rest.size() < length) {
        return false;
    }
    if (request.function == Function::ReadHolding) {
        if (rest[2] != 2 * request.value) {
            return false;
        }
    } else if (WordAt(rest, 2) != request.reg) {
        return false;
    }
    return tvm::device::CrcHolds(rest.first(length));
}

void CheckFound(std::span<const std::uint8_t> burst, const Request& request,
                const tvm::device::Reply& reply) {
    Check(reply.length > 0);
    Check(reply.offset < burst.size() && reply.length <= burst.size() - reply.offset);
    const auto frame = burst.subspan(reply.offset, reply.length);
    Check(tvm::device::CrcHolds(frame));
    Check(reply.station == frame[0]);
    Check(StationMatches(reply.station, request));

    const auto function = static_cast<std::uint8_t>(request.function);
    switch (reply.kind) {
        case ReplyKind::Exception:
            Check(frame.size() == tvm::device::kExceptionLength);
            Check(frame[1] == (function | tvm::device::kExceptionFlag));
            Check(reply.exception == frame[2]);
            break;
        case ReplyKind::Values:
            Check(request.function == Function::ReadHolding);
            Check(frame.size() == tvm::device::ReplyLength(request));
            Check(frame[1] == function && frame[2] == 2 * request.value);
            Check(reply.values.size() == request.value);
            for (std::size_t i = 0; i < reply.values.size(); ++i) {
                Check(reply.values[i] == WordAt(frame, 3 + 2 * i));
            }
            break;
        case ReplyKind::Echo:
            Check(request.function == Function::WriteSingle);
            Check(frame.size() == tvm::device::kWriteReplyLength);
            Check(frame[1] == function && WordAt(frame, 2) == request.reg);
            Check(reply.values.size() == 1 && reply.values[0] == WordAt(frame, 4));
            break;
        case ReplyKind::None:
            Check(false);
            break;
    }
    // The first frame that answers wins.
    for (std::size_t offset = 0; offset < reply.offset; ++offset) {
        Check(!AnswersAt(burst, offset, request));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPrefix) {
        return 0;
    }
    const Request request = RequestFrom(data);
    const std::span<const std::uint8_t> burst(data + kPrefix, size - kPrefix);

    const tvm::device::Reply reply = tvm::device::FindReply(burst, request);
    if (reply.kind != ReplyKind::None) {
        CheckFound(burst, request, reply);
    } else {
        Check(reply.length == 0);
        for (std::size_t offset = 0; offset < burst.size(); ++offset) {
            Check(!AnswersAt(burst, offset, request));
        }
    }

    // The explanation is what a failed exchange reports; both calls walk the burst alike.
    const std::string why = tvm::device::ExplainMismatch(burst, request);
    const tvm::device::MismatchKind kind = tvm::device::ClassifyMismatch(burst, request);
    Check((kind == tvm::device::MismatchKind::BadCrc) == (why == tvm::device::kBadCrc));
    if (reply.kind == ReplyKind::None) {
        Check(!why.empty());
    }

    // The pending request on the same bytes, fed as two bursts (split where the station byte
    // says), on a line whose echo is unknown, known, and known absent.
    const std::size_t split = burst.empty() ? 0 : data[0] % (burst.size() + 1);
    for (const auto mode :
         {tvm::device::EchoMode::Auto, tvm::device::EchoMode::On, tvm::device::EchoMode::Off}) {
        tvm::device::LineEcho echo(mode);
        tvm::device::PendingRequest pending(request, echo);
        for (const auto part : {burst.first(split), burst.subspan(split)}) {
            const tvm::device::Assessment a = pending.Feed(part);
            if (a.verdict != tvm::device::Verdict::Waiting) {
                Check(a.reply.offset + a.reply.length <= part.size());
                Check(tvm::device::CrcHolds(part.subspan(a.reply.offset, a.reply.length)));
            }
            if (a.verdict == tvm::device::Verdict::Answered ||
                a.verdict == tvm::device::Verdict::Refused) {
                break;
            }
        }
        Check(!tvm::device::Describe(pending.GiveUp()).empty());
    }
    return 0;
}
