// Modbus TCP application data units (MBAP header + PDU) and their translation to and from the
// RTU frames the exchange engine speaks.
//
// An ADU on the stream, byte for byte (all 16-bit fields big-endian):
//   transaction (2) | protocol = 0 (2) | length (2) = 1 + PDU size | unit (1) | PDU
//   read of one register from station 1, transaction 7:
//   00 07 00 00 00 06 01 03 00 00 00 01
// The same request as an RTU frame: unit, PDU, CRC-16/MODBUS (low byte first):
//   01 03 00 00 00 01 84 0A
//
// Decoder cuts ADUs out of a byte stream that arrives in any pieces: a header split across
// reads waits for the rest. Bytes that cannot start an ADU (protocol other than 0, a length
// outside 2..254, function code 0 or 0x80, an exception PDU that is not 2 bytes long) are
// skipped one at a time until a plausible header lines up again, and counted as dropped.
// Work per byte fed is bounded by a constant; at most kMaxAdu bytes are kept between calls.
//
// ClientTranslator is the master's side of a gateway: each RTU request becomes an ADU with the
// next transaction id, and only a response carrying the outstanding request's id is handed
// back (as its RTU frame), once. Any other response is dropped and counted: a late reply to
// a request given up can never answer a later one. The text describing a drop is built only
// for a caller that shows it.
//
// A response whose id was never sent, or was answered already, is one nobody asked for: the
// connection is then suspect, and the next response to the outstanding request is not handed
// back either (taken as no reply), since a peer that sends made-up ids may hit the awaited one
// by chance (1 in 65 536 a reply) with data of its own. The engine's retry then reads the
// register again under a fresh id; it is handed back when no unasked reply came before it.
// Timeline, request 7 outstanding:
//   late reply to 6 (sent, given up)      dropped, counted late; 7 still awaited
//   reply with id 4711 (never sent)       dropped, counted unasked; the connection suspect
//   reply to 7                            dropped, counted suspect; taken as no reply
//   retry: request 8; reply to 8          handed back
#ifndef TVM_MBAP_MBAP_H
#define TVM_MBAP_MBAP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvm::mbap {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 7;  // transaction, protocol, length, unit
inline constexpr std::size_t kMaxPdu = 253;
inline constexpr std::uint16_t kMinLength = 2;                        // unit + function code
inline constexpr std::uint16_t kMaxLength = 1 + kMaxPdu;              // unit + the longest PDU
inline constexpr std::size_t kMaxAdu = kHeaderSize - 1 + kMaxLength;  // 260
// Exceptions a gateway answers with itself when the line behind it gave nothing.
inline constexpr std::uint8_t kExGatewayPath = 0x0A;    // path unavailable
inline constexpr std::uint8_t kExGatewayTarget = 0x0B;  // target device failed to respond

struct Adu {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    Bytes pdu;  // function code first; 1..kMaxPdu bytes

    bool operator==(const Adu&) const = default;
};

// The ADU's bytes. pdu must hold 1..kMaxPdu bytes.
Bytes Encode(const Adu& adu);

// The RTU frame standing for unit and pdu: unit, pdu, CRC (low byte first).
Bytes ToRtu(std::uint8_t unit, std::span<const std::uint8_t> pdu);
// The unit and PDU of an RTU frame (station, PDU of 1..kMaxPdu bytes, good CRC); nullopt for
// anything else. transaction is left 0.
std::optional<Adu> FromRtu(std::span<const std::uint8_t> frame);

class Decoder {
public:
    // Takes the next bytes of the stream; appends every ADU completed by them to out, in
    // stream order.
    void Feed(std::span<const std::uint8_t> bytes, std::vector<Adu>& out);
    // Bytes skipped as not starting an ADU since the last call; resets the count.
    std::size_t TakeDropped();
    // Bytes held for an ADU not yet complete.
    std::size_t Pending() const { return buffer_.size() - start_; }
    void Clear();

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t dropped_ = 0;
};

class ClientTranslator {
public:
    // Requests given up (sent, not answered) whose late replies are told from unasked ones.
    static constexpr std::size_t kGivenUpKept = 16;

    // The ADU for an RTU request, with the next transaction id (the first is 1; 0xFFFF is
    // followed by 0), which becomes the outstanding one. nullopt when frame is no RTU frame
    // (too short, too long or a bad CRC); nothing changes then.
    std::optional<Bytes> Request(std::span<const std::uint8_t> frame);
    // Takes bytes from the gateway; appends to rtu the RTU frame of a response to the
    // outstanding request (then nothing is outstanding any more), and, when log is given, a
    // line for everything dropped:
    //   "late reply (transaction 5, awaited 6) from unit 1, dropped: 00 05 00 00 ..."
    //   "reply nobody asked for (transaction 4711, awaited 6) from unit 1, dropped: ..."
    //   "reply to transaction 6 from unit 1 taken as no reply: the connection sent replies
    //    nobody asked for"
    //   "gateway: exception 0B from unit 7 (transaction 6), taken as no reply"
    //   "garbage on the stream, 3 bytes dropped"
    // A gateway exception (kExGatewayPath, kExGatewayTarget) to the outstanding request is
    // dropped too: the line behind the gateway gave nothing, which is no reply.
    void Received(std::span<const std::uint8_t> bytes, Bytes& rtu, std::vector<std::string>* log);
    void Received(std::span<const std::uint8_t> bytes, Bytes& rtu, std::vector<std::string>& log) {
        Received(bytes, rtu, &log);
    }
    // Forgets the stream (a new connection): nothing outstanding, no partial ADU, nothing
    // suspect. The transaction count goes on, and so do the counts below.
    void Reset();
    std::optional<std::uint16_t> Outstanding() const { return outstanding_; }

    struct Counts {
        std::uint64_t late = 0;     // replies to requests given up
        std::uint64_t unasked = 0;  // replies with an id never sent or answered already
        std::uint64_t suspect = 0;  // awaited replies taken as no reply after unasked ones
        std::uint64_t gatewayExceptions = 0;
        std::uint64_t garbageBytes = 0;
    };
    const Counts& Dropped() const { return counts_; }

private:
    Decoder decoder_;
    std::uint16_t next_ = 1;
    std::optional<std::uint16_t> outstanding_;
    std::vector<std::uint16_t> givenUp_;  // oldest first, at most kGivenUpKept
    bool suspect_ = false;
    Counts counts_;
    std::vector<Adu> adus_;
};

// "00 07 00 00 00 06 01 03 00 00 00 01"
std::string Hex(std::span<const std::uint8_t> bytes);

}  // namespace tvm::mbap

#endif  // TVM_MBAP_MBAP_H
