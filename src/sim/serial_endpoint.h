// The two ends the simulator can serve (POSIX): a pseudo-terminal it creates itself, whose
// slave side the console opens like a serial port, or an existing serial device (a real
// adapter on a real line).
#ifndef TVM_SIM_SERIAL_ENDPOINT_H
#define TVM_SIM_SERIAL_ENDPOINT_H

#include "line_settings.h"
#include "module_server.h"

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

namespace tvm::sim {

// Reads and writes one file descriptor; owns it.
class FdEndpoint : public QObject, public Transport {
    Q_OBJECT
public:
    ~FdEndpoint() override;
    void Write(const ByteBuffer& bytes) override;

signals:
    void BytesReceived(const tvm::ByteBuffer& bytes);
    // The device went away (read error or end of file); no more bytes will come.
    void Lost(const QString& why);

protected:
    FdEndpoint(int fd, QObject* parent);
    int fd() const { return fd_; }
    // Bytes written so far.
    std::uint64_t written() const { return written_; }

private:
    void OnReadable();
    int fd_;
    std::uint64_t written_ = 0;
    QSocketNotifier* notifier_;
};

// A pseudo-terminal pair. The simulator reads and writes the master; the slave path is what
// the console opens. The endpoint keeps a slave descriptor of its own open for its whole life,
// so the master never sees a hang-up when the console closes the port, and the line settings
// of the slave stay as the last opener left them. tcgetattr on the master gives the slave's
// settings (Linux), which is how the PC side's rate, parity and stop bits are seen. The
// terminal clears the parity-enable flag, so the parity is read from its marks (see
// tty_line.h).
class PtyEndpoint final : public FdEndpoint {
    Q_OBJECT
public:
    // The slave starts raw, 8 data bits, at the given settings. nullptr and *error on failure.
    static std::unique_ptr<PtyEndpoint> Create(const LineSettings& initial, QString* error);
    ~PtyEndpoint() override;

    QString SlavePath() const { return slavePath_; }
    std::optional<LineSettings> PeerSettings() override;

    // Check period for bytes the module sent that nobody reads: they are dropped after one
    // to two periods, as a line loses what no receiver listens to.
    static constexpr int kStaleInputMs = 1000;

private:
    PtyEndpoint(int master, int slave, QString slavePath);
    void DropStaleInput();
    int slave_;
    QString slavePath_;
    QTimer staleTimer_;
    std::uint64_t lastConsumed_ = 0;
    int lastPending_ = 0;
};

// An existing serial device, set to the module's line settings (raw, 8 data bits, a parity
// also marked as on a pseudo-terminal).
class DeviceEndpoint final : public FdEndpoint {
    Q_OBJECT
public:
    static std::unique_ptr<DeviceEndpoint> Open(const QString& path, const LineSettings& line,
                                                QString* error);
    std::optional<LineSettings> PeerSettings() override { return std::nullopt; }
    void ApplyLine(const LineSettings& line) override;

private:
    explicit DeviceEndpoint(int fd) : FdEndpoint(fd, nullptr) {}
};

}  // namespace tvm::sim

#endif  // TVM_SIM_SERIAL_ENDPOINT_H
