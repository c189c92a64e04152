// One run of a program to its end, with what it printed, for the tests that drive the real
// programs (tvm84h, python3 with a peer library) as processes.
#ifndef TVM_TESTS_SUPPORT_PROGRAM_RUN_H
#define TVM_TESTS_SUPPORT_PROGRAM_RUN_H

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace tvm::test {

struct ProgramResult {
    int code = -1;  // the exit code; -1 when it did not start or crashed, -2 when killed
    QString out;
    QString err;
};

// Runs program with args for at most timeoutMs (then kills it: code -2). idle, when given,
// runs every 5 ms meanwhile (a test playing a device the program talks to).
inline ProgramResult RunProgram(
    const QString& program, const QStringList& args, int timeoutMs = 30000,
    const std::function<void()>& idle = {},
    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(5000)) {
        return {};
    }
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeoutMs) {
        p.waitForFinished(idle ? 5 : 100);
        if (idle) {
            idle();
        }
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return {-2, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_PROGRAM_RUN_H
