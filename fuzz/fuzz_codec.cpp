// Feeds arbitrary bytes to the codec's text readers and CRC check. Properties checked:
// whatever parses as hex text prints back to a text that parses to the same bytes, and a
// completed frame always passes its CRC check.
#include "frame_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto bytes = tvm::codec::GetByteArrForHexString(text, " ")) {
        const auto again =
            tvm::codec::GetByteArrForHexString(tvm::codec::GetHEXString(*bytes), " ");
        if (!again || *again != *bytes) {
            std::abort();
        }
    }
    if (size > 0) {
        // The first byte picks a delimiter from the rest.
        const std::size_t delimLen = data[0] % 3;
        if (size > 1 + delimLen) {
            (void)tvm::codec::GetByteArrForHexString(text.substr(1 + delimLen),
                                                     text.substr(1, delimLen));
        }
    }
    (void)tvm::codec::initArr_Long(text);

    const tvm::ByteBuffer buffer(data, data + size);
    const auto nums = static_cast<std::int16_t>(size > 40 ? 40 : size);
    (void)tvm::codec::CheckCRC(buffer, nums);
    (void)tvm::codec::CheckCRC(buffer, static_cast<std::int16_t>(nums + 2));  // past the end

    if (const auto frame = tvm::codec::CompleteFrame(text)) {
        if (!tvm::codec::CheckCRC(*frame, static_cast<std::int16_t>(frame->size()))) {
            std::abort();
        }
    }
    return 0;
}
