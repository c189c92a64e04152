// The trend with a long history: appending a point and redrawing the chart with 10, 10 000 and
// 86 400 points per series held (86 400: a day at one point a second), and memory per point.
//
//   BM_TrendAppend/N     one point appended to a full history of N points (the oldest goes)
//   BM_TrendRedraw/N     what a new point costs the shown window with N points held: append,
//                        decimate to the plot's width, update series and axes, paint the chart
//                        (1000 x 520 window) into an image
//   BM_TrendRedrawRatio  the redraw at 10 000 and at 86 400 points, interleaved in one run,
//                        each the median of 300 redraws in thread CPU time; their ratio
//                        (target <= 2: the cost does not follow the history); the heap per
//                        point (both readings) of the history alone, and the heap and resident
//                        memory per point that filling a shown window to 86 400 points takes
//   BM_TrendWeek        the history alone at its capacity, a week at 1 s, and a day past it:
//                        heap in all and per point held
//   BM_TrendNight       a night of trend at 1 s as the window records it: three hours of
//                        samples (--night-minutes=N: N minutes, 10 to 1440) on a virtual clock, the
//                        controller reading a module that answers at once, the shown window
//                        redrawing and painting after each sample as the event loop would. Each
//                        chunk of 60 samples is timed in thread CPU time; reports the median cost
//                        per sample of the first and of the last 10 % and their ratio (flat: close
//                        to 1; target <= 1.2), and the resident memory and the heap in use per
//                        sample between the end of the first and of the last 10 % (the history's
//                        28 B a point, and nothing that follows the chart); the resident memory
//                        at the end after malloc_trim: the resident memory per sample also holds
//                        freed memory that glibc keeps, which the heap figure leaves out
//
//   build/bench/bench/trend/bench_trend [--night-minutes=N] [benchmark flags]
//   (build/bench is bench/run.sh's build directory)
#include "trend_model.h"
#include "trend_window.h"
#include "virtual_clock.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using tvm::trend::Reading;
using tvm::trend::TrendModel;
using tvm::trend::TrendPoint;
using tvm::trend::TrendWindow;

constexpr std::int64_t kStart = 1'765'634'709'250;

// The i-th point of a drifting module read every second, with a sensor error now and then.
TrendPoint PointAt(std::int64_t i) {
    const double t = static_cast<double>(i);
    const auto temperature = static_cast<std::int16_t>(std::lround(235 + 30 * std::sin(t / 900)));
    const auto humidity = static_cast<std::int16_t>(std::lround(562 + 80 * std::cos(t / 1300)));
    const bool err = i % 5000 == 4999;
    return {kStart + i * 1000, err ? Reading::FromRegister(0xF800) : Reading::Tenths(temperature),
            Reading::Tenths(humidity), i == 0};
}

double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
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

// The trend window, shown, reading nothing (its history is filled directly).
class NoReader final : public tvm::trend::TrendReader {
public:
    QString Unavailable() const override { return QStringLiteral("benchmark"); }
    void Read(tvm::trend::Channel) override {}
};

struct ShownTrend {
    explicit ShownTrend(std::int64_t points = 0) : window(reader, tvm::RealClock::Instance(), {}) {
        window.resize(1000, 520);
        window.show();
        QCoreApplication::processEvents();
        Fill(points);
    }
    void Fill(std::int64_t points) {
        for (std::int64_t i = 0; i < points; ++i) {
            window.Model().Append(PointAt(next++));
        }
    }
    // One new point as the trend records it, and the chart as the screen would show it.
    void NewPoint() {
        window.Model().Append(PointAt(next++));
        benchmark::DoNotOptimize(window.ChartImage().constBits());
    }
    NoReader reader;
    TrendWindow window;
    std::int64_t next = 0;
};

void BM_TrendAppend(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    TrendModel model(n);
    std::int64_t i = 0;
    for (; i < state.range(0); ++i) {
        model.Append(PointAt(i));
    }
    for (auto _ : state) {
        model.Append(PointAt(i++));
    }
    benchmark::DoNotOptimize(model.Size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrendAppend)->Arg(10)->Arg(10'000)->Arg(86'400);

void BM_TrendRedraw(benchmark::State& state) {
    ShownTrend trend(state.range(0));
    for (auto _ : state) {
        trend.NewPoint();
    }
    state.counters["points_drawn_temperature"] = static_cast<double>(
        trend.window.Model().View(1000).Of(tvm::trend::Channel::Temperature).PointCount());
}
BENCHMARK(BM_TrendRedraw)->Arg(10)->Arg(10'000)->Arg(86'400)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_TrendRedrawRatio(benchmark::State& state) {
    constexpr int kRedraws = 300;
    for (auto _ : state) {
        malloc_trim(0);
        double heap0 = HeapBytes();
        {
            TrendModel model;
            for (std::int64_t i = 0; i < 86'400; ++i) {
                model.Append(PointAt(i));
            }
            state.counters["model_heap_bytes_per_point"] = (HeapBytes() - heap0) / 86'400;
        }

        ShownTrend day;
        day.NewPoint();  // the chart's own allocations made once
        malloc_trim(0);
        heap0 = HeapBytes();
        const double resident0 = ResidentBytes();
        day.Fill(86'400 - 1);
        day.NewPoint();
        const double heapPerPoint = (HeapBytes() - heap0) / 86'400;
        const double residentPerPoint = (ResidentBytes() - resident0) / 86'400;
        ShownTrend tenThousand(10'000);
        tenThousand.NewPoint();

        std::vector<double> atTenThousand;
        std::vector<double> atDay;
        for (int i = 0; i < kRedraws; ++i) {
            double start = ThreadCpuNs();
            tenThousand.NewPoint();
            atTenThousand.push_back(ThreadCpuNs() - start);
            start = ThreadCpuNs();
            day.NewPoint();
            atDay.push_back(ThreadCpuNs() - start);
        }
        const double ten = Median(atTenThousand);
        const double full = Median(atDay);
        state.counters["redraw_ms_10000"] = ten / 1e6;
        state.counters["redraw_ms_86400"] = full / 1e6;
        state.counters["ratio_86400_over_10000"] = full / ten;
        state.counters["heap_bytes_per_point"] = heapPerPoint;
        state.counters["rss_bytes_per_point"] = residentPerPoint;
    }
}
BENCHMARK(BM_TrendRedrawRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

// The history at its default capacity, a week at 1 s, once full and then past it by a day (the
// oldest points going): the heap it holds in all (points and the bucket index, which the
// model keeps to at most kDefaultMaxBuckets buckets whatever the length) and per point held.
// The figure the README gives for a week.
void BM_TrendWeek(benchmark::State& state) {
    for (auto _ : state) {
        malloc_trim(0);
        const double heap0 = HeapBytes();
        TrendModel model;
        const auto week = static_cast<std::int64_t>(TrendModel::kDefaultCapacity);
        std::int64_t i = 0;
        for (; i < week; ++i) {
            model.Append(PointAt(i));
        }
        state.counters["week_heap_MB"] = (HeapBytes() - heap0) / 1e6;
        for (; i < week + 86'400; ++i) {
            model.Append(PointAt(i));
        }
        const double heap = HeapBytes() - heap0;
        state.counters["week_and_a_day_heap_MB"] = heap / 1e6;
        state.counters["heap_bytes_per_point_held"] = heap / static_cast<double>(model.Size());
    }
}
BENCHMARK(BM_TrendWeek)->Iterations(1)->Unit(benchmark::kMillisecond);

// A module that answers every read at once, drifting as PointAt does.
class AnsweringReader final : public tvm::trend::TrendReader {
public:
    QString Unavailable() const override { return {}; }
    void Read(tvm::trend::Channel channel) override {
        const TrendPoint p = PointAt(reads_++ / 2);
        emit Settled(channel,
                     channel == tvm::trend::Channel::Temperature ? p.temperature : p.humidity);
    }

private:
    std::int64_t reads_ = 0;
};

// minutes: the night's length; a chunk is one minute, so at least 10 make a tenth.
void BM_TrendNight(benchmark::State& state, int minutes) {
    constexpr int kChunk = 60;
    const int samples = minutes * kChunk;
    const int chunks = minutes;
    const int tenth = chunks / 10;
    for (auto _ : state) {
        tvm::VirtualClock clock;
        AnsweringReader reader;
        tvm::trend::TrendWindowHooks hooks;
        hooks.wallMs = [&clock] { return kStart + clock.GetTickCount(); };
        TrendWindow window(reader, clock, hooks);
        window.resize(1000, 520);
        window.show();
        QCoreApplication::processEvents();
        window.Controller().SetInterval(1);
        window.Controller().Start();

        std::vector<double> chunkNs;
        double residentFirst = 0;
        double heapFirst = 0;
        for (int c = 0; c < chunks; ++c) {
            const double start = ThreadCpuNs();
            for (int i = 0; i < kChunk; ++i) {
                clock.Advance(1000);
                QCoreApplication::processEvents();
            }
            chunkNs.push_back((ThreadCpuNs() - start) / kChunk);
            if (c == tenth - 1) {
                residentFirst = ResidentBytes();
                heapFirst = HeapBytes();
            }
        }
        const double residentLast = ResidentBytes();
        const double heapLast = HeapBytes();
        // What the allocator holds beyond the heap in use: freed chunks of the redraws' short
        // lived buffers that stay resident. malloc_trim hands them back; what then remains is
        // the growth that the trend holds.
        malloc_trim(0);
        const double residentTrimmed = ResidentBytes();
        const std::vector<double> first(chunkNs.begin(), chunkNs.begin() + tenth);
        const std::vector<double> last(chunkNs.end() - tenth, chunkNs.end());
        state.counters["samples"] = static_cast<double>(window.Model().Size());
        state.counters["first10pct_ms_per_sample"] = Median(first) / 1e6;
        state.counters["last10pct_ms_per_sample"] = Median(last) / 1e6;
        state.counters["last_over_first"] = Median(last) / Median(first);
        state.counters["rss_first10pct_MB"] = residentFirst / 1e6;
        state.counters["rss_end_MB"] = residentLast / 1e6;
        const double later = samples - tenth * kChunk;
        state.counters["rss_bytes_per_sample_after_first10pct"] =
            (residentLast - residentFirst) / later;
        state.counters["heap_bytes_per_sample_after_first10pct"] = (heapLast - heapFirst) / later;
        state.counters["rss_trimmed_MB"] = residentTrimmed / 1e6;
    }
}
constexpr int kNightMinutesDefault = 3 * 60;
constexpr int kNightMinutesMin = 10;
constexpr int kNightMinutesMax = 24 * 60;

// --night-minutes=N from the arguments (removed from them), else three hours; 0 when N is not
// a number from kNightMinutesMin to kNightMinutesMax.
int NightMinutes(int& argc, char** argv) {
    constexpr std::string_view kFlag = "--night-minutes=";
    const char* text = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(kFlag)) {
            text = argv[i] + kFlag.size();
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (text == nullptr) {
        return kNightMinutesDefault;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < kNightMinutesMin || value > kNightMinutesMax) {
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const int nightMinutes = NightMinutes(argc, argv);
    if (nightMinutes == 0) {
        std::fprintf(stderr, "bench_trend: --night-minutes takes a number from %d to %d\n",
                     kNightMinutesMin, kNightMinutesMax);
        return EXIT_FAILURE;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_TrendNight", BM_TrendNight, nightMinutes)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
