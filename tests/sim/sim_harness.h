// Test helpers around the simulator program: start tvm84h-sim and wait until it serves, and
// open its device from the PC side as a raw serial line at chosen settings.
//
//   tvm::test::SimProcess sim({"--port-dir", dir.path(), "--com", "3", "--no-drift"});
//   QVERIFY2(sim.Start(), qPrintable(sim.Error()));
//   auto line = tvm::test::PcLine::Open(sim.Link(), 9600, 'N', 1);
//   ByteBuffer reply = line->Transact(request);
#ifndef TVM_TESTS_SIM_HARNESS_H
#define TVM_TESTS_SIM_HARNESS_H

#include "frame_codec.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace tvm::test {

// The simulator's path in the build tree.
QString SimProgram();

class SimProcess {
public:
    explicit SimProcess(QStringList args);
    ~SimProcess();  // ends the simulator (SIGTERM, then SIGKILL) if it still runs
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts it and waits up to timeoutMs for its "ready:" line. False with Error() set when
    // it exits or does not get ready.
    bool Start(int timeoutMs = 10000);
    // Sends sig and waits for the exit; false when it does not end within timeoutMs.
    bool Stop(int sig, int timeoutMs = 5000);

    QString Device() const { return device_; }  // "/dev/pts/N" or the --device path
    QString Link() const { return link_; }      // "" without --port-dir
    QString Error() const { return error_; }
    QString Stderr();
    QProcess& Process() { return process_; }

private:
    QStringList args_;
    QProcess process_;
    QString device_;
    QString link_;
    QString error_;
    QByteArray stderr_;
};

// The PC side of the line: a terminal device opened raw, 8 data bits (tvm::ApplyRawTtyLine).
class PcLine {
public:
    // parity 'N', 'O' or 'E'; any rate in bit/s. nullptr when the device does not open or
    // refuses the settings.
    static std::unique_ptr<PcLine> Open(const QString& path, int baud, char parity = 'N',
                                        int stopBits = 1);
    // Why the last Open failed.
    static QString LastError();
    ~PcLine();
    PcLine(const PcLine&) = delete;
    PcLine& operator=(const PcLine&) = delete;

    bool Write(const ByteBuffer& bytes);
    // Reads until quietMs pass without a byte (after the first byte) or maxMs in all.
    ByteBuffer Read(int maxMs, int quietMs = 60);
    // Discards what is waiting, writes, reads the answer.
    ByteBuffer Transact(const ByteBuffer& request, int maxMs = 1000);

private:
    explicit PcLine(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace tvm::test

#endif  // TVM_TESTS_SIM_HARNESS_H
