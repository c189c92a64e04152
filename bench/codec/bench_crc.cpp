// CRC-16/MODBUS throughput: the codec's table-driven Crc16Modbus against the plain bitwise
// algorithm (register 0xFFFF, reflected polynomial 0xA001, no final XOR) over an 8-byte
// request, a 1 KiB buffer and a 20 KiB buffer. Compare the two rows of one size from one run.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "bitwise_crc.h"
#include "frame_codec.h"

namespace {

using tvm::test::BitwiseCrc;

tvm::ByteBuffer RandomBuffer(std::size_t size) {
    std::mt19937 rng(12345U);
    std::uniform_int_distribution<int> byteDist(0, 255);
    tvm::ByteBuffer buffer(size);
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(byteDist(rng));
    }
    return buffer;
}

void BM_CrcTable(benchmark::State& state) {
    const auto buffer = RandomBuffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(tvm::codec::Crc16Modbus(buffer.data(), buffer.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CrcBitwise(benchmark::State& state) {
    const auto buffer = RandomBuffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(BitwiseCrc(buffer.data(), buffer.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Both implementations must agree before their speeds mean anything.
bool SameResults() {
    for (const std::size_t size : {0U, 1U, 8U, 1024U, 20480U}) {
        const auto buffer = RandomBuffer(size);
        if (tvm::codec::Crc16Modbus(buffer.data(), buffer.size()) !=
            BitwiseCrc(buffer.data(), buffer.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace

BENCHMARK(BM_CrcTable)->Arg(8)->Arg(1024)->Arg(20 * 1024);
BENCHMARK(BM_CrcBitwise)->Arg(8)->Arg(1024)->Arg(20 * 1024);

int main(int argc, char** argv) {
    if (!SameResults()) {
        return EXIT_FAILURE;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
