// Feeds arbitrary bytes, as a gateway might send them, to the Modbus TCP decoder and to the
// client translator. The first byte chooses where the stream is cut into reads (cut every
// 1 + byte % 16 bytes). Properties checked:
//   - the ADUs and the drop count do not depend on how the stream was cut: fed whole and fed
//     in pieces, the same ADUs come out and the same bytes are dropped;
//   - every byte is accounted for: the ADUs' encoded sizes, the bytes dropped and the bytes
//     still pending add up to the input, and at most one ADU's worth is pending;
//   - every ADU is well formed: a PDU of 1 to 253 bytes, an exception PDU of 2 bytes;
//   - the translator, with request transaction 1 outstanding, hands back only RTU frames that
//     pass their CRC, only for transaction 1, and at most one.
// Run with -max_len large (20 480) so long runs show a parser slower than linear.
#include "frame_codec.h"
#include "mbap.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using tvm::mbap::Adu;

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 16;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    tvm::mbap::Decoder whole;
    std::vector<Adu> wholeOut;
    whole.Feed(stream, wholeOut);
    const std::size_t wholeDropped = whole.TakeDropped();

    tvm::mbap::Decoder pieces;
    std::vector<Adu> piecesOut;
    std::size_t piecesDropped = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        pieces.Feed(stream.subspan(at, n), piecesOut);
        piecesDropped += pieces.TakeDropped();
    }
    Check(wholeOut == piecesOut);
    Check(wholeDropped == piecesDropped);
    Check(whole.Pending() == pieces.Pending());
    Check(whole.Pending() < tvm::mbap::kMaxAdu);

    std::size_t accounted = wholeDropped + whole.Pending();
    for (const Adu& adu : wholeOut) {
        Check(!adu.pdu.empty() && adu.pdu.size() <= tvm::mbap::kMaxPdu);
        Check((adu.pdu[0] & 0x7F) != 0);
        Check((adu.pdu[0] & 0x80) == 0 || adu.pdu.size() == 2);
        accounted += tvm::mbap::Encode(adu).size();
    }
    Check(accounted == stream.size());

    tvm::mbap::ClientTranslator translator;
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    Check(translator.Request(request).has_value() && translator.Outstanding() == 1);
    tvm::mbap::Bytes rtu;
    std::vector<std::string> log;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        translator.Received(stream.subspan(at, std::min(step, stream.size() - at)), rtu, log);
    }
    std::size_t answers = 0;
    for (const Adu& adu : wholeOut) {
        answers += adu.transaction == 1 ? 1 : 0;
    }
    if (!rtu.empty()) {
        Check(answers >= 1);
        Check(tvm::mbap::FromRtu(rtu).has_value());
        Check(!translator.Outstanding().has_value());
    }
    return 0;
}
