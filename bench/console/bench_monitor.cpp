// The monitor over a long session: 200 000 typical lines appended to the shown window's
// monitor, which keeps its last frmMain::kMonitorLines of them (the memory per line therefore
// falls as the run goes on), the event loop running after every 100 lines as it does between
// requests (so layout and painting are counted). Each chunk of 100 lines is timed in thread CPU
// time; the cost per line of the first 10 % and of the last 10 % is the median of their 200 chunks
// each (a median, because other processes on the machine preempt single chunks). Reports both,
// their ratio (flat growth: close to 1; target <= 1.5), the means for comparison, and the heap and
// resident memory per line.
//
//   build/bench/bench/console/bench_monitor   (build/bench is bench/run.sh's build directory)
#include "frm_main.h"
#include "window_rig.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace {

constexpr int kLines = 200000;
constexpr int kChunkLines = 100;
constexpr int kChunks = kLines / kChunkLines;
constexpr int kTenthChunks = kChunks / 10;

double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Median and mean of chunk times [from, from + count), per line.
std::pair<double, double> PerLine(std::vector<double> chunks, int from, int count) {
    std::vector<double> part(chunks.begin() + from, chunks.begin() + from + count);
    const double mean = std::accumulate(part.begin(), part.end(), 0.0) / count;
    std::nth_element(part.begin(), part.begin() + count / 2, part.end());
    return {part[static_cast<std::size_t>(count / 2)] / kChunkLines, mean / kChunkLines};
}

double HeapBytes() {
    return static_cast<double>(mallinfo2().uordblks);
}

double ResidentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096.0 : 0.0;
}

void BM_MonitorAppend(benchmark::State& state) {
    tvm::test::WindowRig rig({1});
    const QString line = QStringLiteral("sending:01 03 00 00 00 01 84 0A");

    std::vector<double> chunkNs(kChunks, 0.0);
    double heapPerLine = 0;
    double residentPerLine = 0;
    for (auto _ : state) {
        tvm::frmMain& window = rig.Load();
        window.show();
        QCoreApplication::processEvents();
        malloc_trim(0);
        const double heap0 = HeapBytes();
        const double resident0 = ResidentBytes();
        for (int c = 0; c < kChunks; ++c) {
            const double start = ThreadCpuNs();
            for (int i = 0; i < kChunkLines; ++i) {
                window.AddMonitorLine(line);
            }
            QCoreApplication::processEvents();
            chunkNs[static_cast<std::size_t>(c)] = ThreadCpuNs() - start;
        }
        heapPerLine = (HeapBytes() - heap0) / kLines;
        residentPerLine = (ResidentBytes() - resident0) / kLines;
        benchmark::DoNotOptimize(window.MonitorText().size());
        rig.window.reset();
    }
    const auto [firstMedian, firstMean] = PerLine(chunkNs, 0, kTenthChunks);
    const auto [lastMedian, lastMean] = PerLine(chunkNs, kChunks - kTenthChunks, kTenthChunks);
    state.counters["first10pct_ns_per_line"] = firstMedian;
    state.counters["last10pct_ns_per_line"] = lastMedian;
    state.counters["last_over_first"] = lastMedian / firstMedian;
    state.counters["last_over_first_means"] = lastMean / firstMean;
    state.counters["heap_bytes_per_line"] = heapPerLine;
    state.counters["rss_bytes_per_line"] = residentPerLine;
}

BENCHMARK(BM_MonitorAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
