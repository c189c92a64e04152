// What a gateway that floods replies with made-up transaction ids costs the client
// translator: 4096 such replies (45 KiB, as one read may bring) taken with no log, as tvm84h
// watch and serve run without -v, against the same with a line of text built for each drop,
// as -v shows them. Compare the two rows of one run: bytes per second of each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mbap.h"

namespace {

using tvm::mbap::Bytes;

// 4096 responses (read of one register from unit 1) with random transaction ids.
Bytes Flood() {
    std::mt19937 rng(12345U);
    Bytes out;
    for (int i = 0; i < 4096; ++i) {
        tvm::mbap::Adu adu;
        adu.transaction = static_cast<std::uint16_t>(rng());
        adu.unit = 1;
        adu.pdu = {0x03, 0x02, 0x7F, 0xFF};
        const Bytes one = tvm::mbap::Encode(adu);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

void Run(benchmark::State& state, bool describe) {
    const Bytes flood = Flood();
    tvm::mbap::ClientTranslator translator;
    const Bytes request =
        tvm::mbap::ToRtu(1, std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00, 0x01});
    translator.Request(request);
    Bytes rtu;
    std::vector<std::string> log;
    for (auto _ : state) {
        rtu.clear();
        log.clear();
        translator.Received(flood, rtu, describe ? &log : nullptr);
        benchmark::DoNotOptimize(rtu.data());
        benchmark::DoNotOptimize(log.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(flood.size()));
}

void BM_DroppedCounted(benchmark::State& state) {
    Run(state, false);
}

void BM_DroppedDescribed(benchmark::State& state) {
    Run(state, true);
}

}  // namespace

BENCHMARK(BM_DroppedCounted);
BENCHMARK(BM_DroppedDescribed);
BENCHMARK_MAIN();
