// Port numbers (COM1 = 1) to serial devices: the one place that decides which device a
// number stands for.
//
// Windows: port n is COMn.
// Linux and other Unix:
//   1. Entries of the port directory named COM<n> (n >= 1), each normally a symlink to a
//      device (ln -s /dev/serial/by-id/usb-... DIR/COM3, or socat's pty,link=DIR/COM3).
//      Their numbers are reserved, also while the link's target is missing.
//   2. With automatic numbering on, the system's serial ports take the lowest free numbers
//      from COM1 on: USB adapters (ttyUSB*, ttyACM*) first, then the rest, each group in
//      natural order (ttyUSB2 before ttyUSB10). A device that is already the target of a
//      directory entry gets no second number. A number, once given to a device, stays its
//      own for the life of the map: a device that goes away and comes back under the same
//      path gets its old number, and no other device takes it meanwhile.
// The default directory is the per-user configuration location + "/ports". The environment
// variable TVM84H_PORT_DIR (read when the map is built) names another directory and
// switches automatic numbering off, so only the ports placed there exist.
#ifndef TVM_SERIAL_PORT_MAP_H
#define TVM_SERIAL_PORT_MAP_H

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <map>
#include <vector>

namespace tvm {

class PortMap {
public:
    // One serial port found on the system.
    struct Device {
        QString name;         // "ttyUSB0": decides the group and the order
        QString path;         // "/dev/ttyUSB0": what gets opened; identifies the device
        QString description;  // for the operator (product, by-id link); may be empty
    };
    // Lists the system's serial ports, in any order.
    using Scanner = std::function<std::vector<Device>()>;

    static constexpr const char* kPortDirEnv = "TVM84H_PORT_DIR";
    // The system's ports are scanned again when the last scan is older than this.
    static constexpr int kRescanMs = 1000;

    // From the environment: TVM84H_PORT_DIR when set (automatic numbering off), else
    // DefaultPortDir() with automatic numbering of SystemScanner()'s ports.
    PortMap();
    PortMap(QString portDir, bool autoNumbering, Scanner scanner);

    // QStandardPaths' AppConfigLocation + "/ports".
    static QString DefaultPortDir();
    // The port directory in force: TVM84H_PORT_DIR when set, else DefaultPortDir().
    static QString CurrentPortDir();

    // A COM<n> that tvm84h bridge makes carries a note beside it, DIR/COM<n>.gateway, holding
    // the gateway's address ("tcp://192.168.1.20:502\n"), so that a failure on COM<n> can name
    // the gateway rather than a serial line. The note's path:
    static QString GatewayNotePath(const QString& portDir, int n);
    // The gateway that port n of portDir is bridged to: "" when COM<n> is no bridge's (no
    // note, or no link beside it).
    static QString BridgedGateway(const QString& portDir, int n);
    // Qt SerialPort's list of the system's ports, with /dev/serial/by-id links.
    static Scanner SystemScanner();

    // The device path port n stands for; "" when n stands for nothing now.
    QString DevicePath(int n);
    // What port n stands for, for the operator's eyes (tooltips); "" when nothing.
    // "/dev/ttyUSB0 (FT232R USB UART, /dev/serial/by-id/usb-FTDI_...)" or
    // ".../ports/COM3 -> /dev/pts/4".
    QString Describe(int n);
    // Every number that stands for something now, ascending, with its device path.
    std::map<int, QString> Ports();
    // Scans the directory and the system's ports now.
    void Refresh();

    const QString& PortDir() const { return dir_; }
    bool AutoNumbering() const { return auto_; }

    // Natural order of names: digit runs compare by value ("ttyUSB2" < "ttyUSB10").
    static bool NaturalLess(const QString& a, const QString& b);

private:
    struct Assigned {
        int number = 0;
        bool present = false;
        QString description;
    };
    void ReadDirectory();
    void Update(bool forceScan);
    void Assign(std::vector<Device> devices);

    QString dir_;
    bool auto_ = false;
    Scanner scanner_;
    std::map<int, QString> dirEntries_;     // number -> entry path in dir_
    std::map<QString, Assigned> assigned_;  // device path -> its number, for good
    QElapsedTimer lastScan_;
};

}  // namespace tvm

#endif  // TVM_SERIAL_PORT_MAP_H
