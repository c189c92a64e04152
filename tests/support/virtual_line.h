// A module on the fake serial library in virtual time, for the master's tests: a Waiter whose
// clock moves only while the master waits, and a script that answers each request with
// chunks of bytes at chosen delays after the request was written.
//
//   test::FakePComm fake;  fake.SetOpenable({1});
//   VirtualLine line(fake, 1);
//   line.answer = [](const device::Request& r) { return Chunks{{5000, Bytes("01 03 02 00 EB")}}; };
//   Outcome o = Transact(link, line, request, options);
#ifndef TVM_TESTS_CLI_VIRTUAL_LINE_H
#define TVM_TESTS_CLI_VIRTUAL_LINE_H

#include "fake_pcomm.h"
#include "frame_codec.h"
#include "modbus.h"
#include "waiter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tvm::test {

// Bytes from hex text ("01 03 02 00 EB"); with crc, the CRC-16/MODBUS is appended.
inline ByteBuffer Bytes(std::string_view hex, bool crc = false) {
    ByteBuffer out = codec::GetByteArrForHexString(hex, " ").value_or(ByteBuffer{});
    if (crc && !out.empty()) {
        std::uint8_t lo = 0;
        std::uint8_t hi = 0;
        if (codec::GetCRC(out, static_cast<std::int16_t>(out.size()), lo, hi)) {
            out.push_back(lo);
            out.push_back(hi);
        }
    }
    return out;
}

// Bytes arriving delayUs after the request was written.
struct Chunk {
    std::int64_t delayUs;
    ByteBuffer bytes;
};
using Chunks = std::vector<Chunk>;

class VirtualLine final : public master::Waiter {
public:
    VirtualLine(FakePComm& fake, int port) : fake_(fake), port_(port) {
        fake_.onWrite = [this](int p, const ByteBuffer& bytes) {
            if (p != port_) {
                return;
            }
            writes.push_back({now_, bytes});
            const auto request = device::DecodeRequest(bytes);
            if (request && answer) {
                for (const Chunk& c : answer(*request)) {
                    At(now_ + c.delayUs, c.bytes);
                }
            }
        };
    }

    // The script: chunks to send after each request.
    std::function<Chunks(const device::Request&)> answer;
    // Every write: when, and what.
    std::vector<std::pair<std::int64_t, ByteBuffer>> writes;

    // Bytes that arrive at atUs, whatever was asked.
    void At(std::int64_t atUs, ByteBuffer bytes) { pending_.emplace(atUs, std::move(bytes)); }

    std::int64_t NowUs() override { return now_; }
    void WaitForInput(std::int64_t untilUs) override {
        std::int64_t to = untilUs;
        if (!pending_.empty()) {
            to = std::min(to, pending_.begin()->first);
        }
        MoveTo(to);
    }
    void SleepUntil(std::int64_t untilUs) override { MoveTo(untilUs); }

private:
    void MoveTo(std::int64_t us) {
        now_ = std::max(now_, us);
        while (!pending_.empty() && pending_.begin()->first <= now_) {
            fake_.QueueRead(port_, pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
    }

    FakePComm& fake_;
    int port_;
    std::int64_t now_ = 1'000'000;
    std::multimap<std::int64_t, ByteBuffer> pending_;
};

}  // namespace tvm::test

#endif  // TVM_TESTS_CLI_VIRTUAL_LINE_H
