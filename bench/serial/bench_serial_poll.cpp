// Cost of one idle poll tick of the connection (nothing arrives): over the real serial layer
// on an open pseudo-terminal against the recording fake. The ratio of the two rows is the
// real layer's overhead per tick; 20 ticks a second times the real row is the idle CPU share.
#include "ccomm.h"
#include "clock.h"
#include "fake_pcomm.h"
#include "pty_pair.h"
#include "qt_pcomm.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

namespace {

void RunTicks(benchmark::State& state, tvm::PComm& lib) {
    tvm::GuiTimer timer(tvm::RealClock::Instance());
    tvm::cComm comm(lib, tvm::RealClock::Instance());
    comm.InitObject(&timer);
    if (comm.OpenComm(1, 9600, 0, 0) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    timer.Stop();  // the benchmark drives the ticks
    for (auto _ : state) {
        comm.oTimer_Timer();
    }
    benchmark::DoNotOptimize(comm.DataLen());
    comm.CloseComm();
}

void BM_IdleTickFake(benchmark::State& state) {
    tvm::test::FakePComm lib;
    lib.SetOpenable({1});
    RunTicks(state, lib);
}

void BM_IdleTickQtPty(benchmark::State& state) {
    QTemporaryDir dir;
    tvm::test::PtyPair pty;
    pty.Publish(dir.path().toStdString(), 1);
    tvm::QtPComm lib(std::make_unique<tvm::PortMap>(dir.path(), false, tvm::PortMap::Scanner{}));
    RunTicks(state, lib);
}

BENCHMARK(BM_IdleTickFake);
BENCHMARK(BM_IdleTickQtPty);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
