// The reply finder and the mismatch explanation against one CRC pass over the same burst.
// A floating or unterminated RS-485 line can hand a read up to 20 480 bytes of 0xFF or 0x00
// runs or noise; a failed exchange then calls FindReply and ExplainMismatch on all of it.
// Both should cost a small multiple of reading the burst once, whatever it holds.
//
// Bursts of N bytes (20 480 unless told otherwise), none of which holds a reply:
//   ff            all 0xFF (a floating line)
//   zero          all 0x00 (a line held low)
//   random        noise from a fixed seed
//   ff03          "FF 03" repeated: every other offset starts a read reply of 260 bytes
//   read_fa       "01 03 FA" repeated: every third offset starts a read reply of 255 bytes
//                 from the right station with the right byte count; no CRC holds
//   bad_requests  our own request repeated with a broken CRC
//   echo_end      bad_requests, then the real echo of the request in the last 8 bytes
// The request: read 125 registers from 0000 on station 1, so a candidate reply is as long as
// a read reply gets (255 bytes).
//
// Timed per kind: Crc16Modbus over the burst (crc), FindReply (find), ExplainMismatch
// (explain) and ClassifyMismatch (classify). After the run a table gives, per kind,
// (find + explain) / crc from that same run; the goal is at most 10 for every kind.
//
// Usage: bench_reply [--bytes=N] [benchmark flags]; BENCH_REPLY_BYTES=N does the same.
// A finder slower than linear takes very long at 20 480 bytes: try --bytes=512 first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "frame_codec.h"
#include "modbus.h"

namespace {

using tvm::ByteBuffer;
using tvm::device::Request;

constexpr std::size_t kDefaultBytes = 20480;
constexpr std::size_t kMinBytes = 16;
constexpr std::size_t kMaxBytes = std::size_t{1} << 24;
constexpr double kGoal = 10.0;

const Request kRequest = tvm::device::ReadRequest(1, 0x0000, 125);

struct Burst {
    std::string kind;
    ByteBuffer bytes;
};

ByteBuffer Repeat(const ByteBuffer& pattern, std::size_t size) {
    ByteBuffer bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = pattern[i % pattern.size()];
    }
    return bytes;
}

std::vector<Burst> MakeBursts(std::size_t size) {
    std::vector<Burst> bursts;
    bursts.push_back({"ff", ByteBuffer(size, 0xFF)});
    bursts.push_back({"zero", ByteBuffer(size, 0x00)});

    std::mt19937 rng(12345U);
    std::uniform_int_distribution<int> byteDist(0, 255);
    ByteBuffer noise(size);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(byteDist(rng));
    }
    bursts.push_back({"random", std::move(noise)});

    bursts.push_back({"ff03", Repeat({0xFF, 0x03}, size)});
    bursts.push_back({"read_fa", Repeat({0x01, 0x03, 0xFA}, size)});

    const ByteBuffer echo = tvm::device::EncodeRequest(kRequest);
    ByteBuffer broken = echo;
    broken.back() ^= 0xFF;
    bursts.push_back({"bad_requests", Repeat(broken, size)});

    ByteBuffer echoEnd = Repeat(broken, size);
    std::copy(echo.begin(), echo.end(), echoEnd.end() - static_cast<std::ptrdiff_t>(echo.size()));
    bursts.push_back({"echo_end", std::move(echoEnd)});
    return bursts;
}

void BM_Crc(benchmark::State& state, const ByteBuffer* burst) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(burst->data());
        benchmark::DoNotOptimize(tvm::codec::Crc16Modbus(burst->data(), burst->size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst->size()));
}

void BM_Find(benchmark::State& state, const ByteBuffer* burst) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(burst->data());
        const auto reply = tvm::device::FindReply(*burst, kRequest);
        benchmark::DoNotOptimize(reply.kind);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst->size()));
}

void BM_Explain(benchmark::State& state, const ByteBuffer* burst) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(burst->data());
        const std::string why = tvm::device::ExplainMismatch(*burst, kRequest);
        benchmark::DoNotOptimize(why.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst->size()));
}

void BM_Classify(benchmark::State& state, const ByteBuffer* burst) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(burst->data());
        const auto kind = tvm::device::ClassifyMismatch(*burst, kRequest);
        benchmark::DoNotOptimize(kind);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst->size()));
}

// Prints as the console reporter does and keeps each benchmark's real time per iteration,
// in nanoseconds: the median when repetitions are asked for, else the single run.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians_[name] = ns;
                }
            } else {
                times_[name].push_back(ns);
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // 0 when the benchmark did not run (filtered out, or failed).
    double Nanoseconds(const std::string& name) const {
        if (const auto it = medians_.find(name); it != medians_.end()) {
            return it->second;
        }
        const auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) {
            return 0.0;
        }
        auto times = it->second;
        std::nth_element(times.begin(),
                         times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                         times.end());
        return times[times.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

// --bytes=N from the arguments (removed from them), else BENCH_REPLY_BYTES, else 20 480.
// 0 when the size given is not a number in range.
std::size_t BurstSize(int& argc, char** argv) {
    const char* text = std::getenv("BENCH_REPLY_BYTES");
    constexpr std::string_view kFlag = "--bytes=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(kFlag)) {
            text = argv[i] + kFlag.size();
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (text == nullptr || *text == '\0') {
        return kDefaultBytes;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value < kMinBytes || value > kMaxBytes) {
        return 0;
    }
    return static_cast<std::size_t>(value);
}

void PrintSummary(const std::vector<Burst>& bursts, const Collector& collector) {
    std::printf("\nBursts of %zu bytes, read of %u registers from station %u\n",
                bursts.front().bytes.size(), unsigned{kRequest.value}, unsigned{kRequest.station});
    std::printf("%-13s | %12s | %12s | %12s | %12s | %16s | %7s\n", "kind", "crc ns", "find ns",
                "explain ns", "classify ns", "find+explain ns", "ratio");
    double worst = 0.0;
    for (const Burst& burst : bursts) {
        const double crc = collector.Nanoseconds("crc/" + burst.kind);
        const double find = collector.Nanoseconds("find/" + burst.kind);
        const double explain = collector.Nanoseconds("explain/" + burst.kind);
        const double classify = collector.Nanoseconds("classify/" + burst.kind);
        if (crc <= 0.0 || find <= 0.0 || explain <= 0.0) {
            std::printf("%-13s | (not all of crc, find and explain ran)\n", burst.kind.c_str());
            continue;
        }
        const double ratio = (find + explain) / crc;
        worst = std::max(worst, ratio);
        std::printf("%-13s | %12.0f | %12.0f | %12.0f | %12.0f | %16.0f | %7.2f\n",
                    burst.kind.c_str(), crc, find, explain, classify, find + explain, ratio);
    }
    std::printf("worst ratio %.2f, goal at most %.0f: %s\n", worst, kGoal,
                worst <= kGoal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = BurstSize(argc, argv);
    if (size == 0) {
        std::fprintf(stderr, "bench_reply: the burst size must be a number from %zu to %zu\n",
                     kMinBytes, kMaxBytes);
        return EXIT_FAILURE;
    }
    const std::vector<Burst> bursts = MakeBursts(size);
    // A burst that held a reply would stop the finder early and never be explained.
    for (const Burst& burst : bursts) {
        if (tvm::device::FindReply(burst.bytes, kRequest).kind != tvm::device::ReplyKind::None) {
            std::fprintf(stderr, "bench_reply: the %s burst holds a reply\n", burst.kind.c_str());
            return EXIT_FAILURE;
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    for (const Burst& burst : bursts) {
        const ByteBuffer* bytes = &burst.bytes;
        benchmark::RegisterBenchmark(("crc/" + burst.kind).c_str(), BM_Crc, bytes);
        benchmark::RegisterBenchmark(("find/" + burst.kind).c_str(), BM_Find, bytes);
        benchmark::RegisterBenchmark(("explain/" + burst.kind).c_str(), BM_Explain, bytes);
        benchmark::RegisterBenchmark(("classify/" + burst.kind).c_str(), BM_Classify, bytes);
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    PrintSummary(bursts, collector);
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
