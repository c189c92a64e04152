// Port numbers to devices: directory entries, automatic numbering of scanned devices (no
// real device is touched: the scan is a list the test hands over), and the environment
// override.
#include "port_map.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <vector>

using tvm::PortMap;

namespace {

using Devices = std::vector<PortMap::Device>;
using Numbers = std::map<int, QString>;

// Devices named ttyXXX at /dev/ttyXXX.
Devices Named(const QStringList& names) {
    Devices out;
    for (const QString& n : names) {
        out.push_back({n, "/dev/" + n, {}});
    }
    return out;
}

// A map over dir whose scan returns *devices at the time of the scan.
std::unique_ptr<PortMap> MapOver(const QString& dir, const std::shared_ptr<Devices>& devices) {
    return std::make_unique<PortMap>(dir, true, [devices] { return *devices; });
}

// QFile::link makes a symbolic link at link pointing to target and does not overwrite an existing
// entry, so a false result also means the name was taken; the target need not exist, which lets
// the tests make dangling entries.
bool Link(const QString& target, const QString& link) {
    return QFile::link(target, link);
}

}  // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills a table, and the slot of
// the same name without the suffix runs once per row.
class PortMapTest : public QObject {
    Q_OBJECT
private slots:
    void naturalOrder_data();
    void naturalOrder();
    void numbering_data();
    void numbering();
    void linkedDeviceGetsNoSecondNumber();
    void numbersStayWithTheirDevice();
    void newEntryTakesBackItsNumber();
    void describe();
    void environmentOverride();
};

// The rows pin down the order: digit runs compare by value (007 is 7, so it comes before 10), runs
// longer than a 64-bit integer still compare correctly, and a string that is a prefix of another
// sorts first.
void PortMapTest::naturalOrder_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("less");
    QTest::newRow("2 before 10") << "ttyUSB2"
                                 << "ttyUSB10" << true;
    QTest::newRow("10 after 2") << "ttyUSB10"
                                << "ttyUSB2" << false;
    QTest::newRow("equal") << "ttyS1"
                           << "ttyS1" << false;
    QTest::newRow("letters first") << "ttyACM9"
                                   << "ttyUSB0" << true;
    QTest::newRow("prefix shorter") << "ttyS"
                                    << "ttyS0" << true;
    QTest::newRow("long digit runs") << "tty99999999999999999998"
                                     << "tty99999999999999999999" << true;
    QTest::newRow("leading zeros by value") << "tty007"
                                            << "tty10" << true;
}

void PortMapTest::naturalOrder() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, less);
    // For "ttyUSB2" and "ttyUSB10" the letters match, then 2 is compared with 10 as numbers,
    // giving true; a plain character compare would find '1' < '2' and give false.
    QCOMPARE(PortMap::NaturalLess(a, b), less);
}

void PortMapTest::numbering_data() {
    QTest::addColumn<QStringList>("entries");  // names created in the port directory
    QTest::addColumn<QStringList>("scanned");
    QTest::addColumn<QStringList>("expected");  // "n=what": a device name or "dir:COMn"
    QTest::newRow("USB first, natural order")
        << QStringList{} << QStringList{"ttyS0", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS1"}
        << QStringList{"1=ttyACM0", "2=ttyUSB2", "3=ttyUSB10", "4=ttyS0", "5=ttyS1"};
    // COM1 and COM3 reserve 1 and 3; the scanned devices, in the order ttyUSB0, ttyUSB1, ttyS0,
    // fill the free numbers 2, 4 and 5.
    QTest::newRow("directory numbers reserved")
        << QStringList{"COM1", "COM3"} << QStringList{"ttyS0", "ttyUSB1", "ttyUSB0"}
        << QStringList{"1=dir:COM1", "2=ttyUSB0", "3=dir:COM3", "4=ttyUSB1", "5=ttyS0"};
    // COM0, COM01, com4, COMx, COM5.bak and a bare COM reserve nothing, so ttyUSB0 takes 1; COM12
    // keeps 12, and 2 to 11 stay unused.
    QTest::newRow("only COM<n> names count")
        << QStringList{"COM0", "COM01", "com4", "COMx", "COM5.bak", "COM12", "COM"}
        << QStringList{"ttyUSB0"} << QStringList{"1=ttyUSB0", "12=dir:COM12"};
    QTest::newRow("nothing at all") << QStringList{} << QStringList{} << QStringList{};
}

void PortMapTest::numbering() {
    QFETCH(QStringList, entries);
    QFETCH(QStringList, scanned);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString& e : entries) {
        QVERIFY(Link("/dev/null-" + e, dir.filePath(e)));  // dangling links: still reserved
    }
    auto devices = std::make_shared<Devices>(Named(scanned));
    auto map = MapOver(dir.path(), devices);
    map->Refresh();
    Numbers want;
    for (const QString& e : expected) {
        // "3=dir:COM3" gives n 3 and the directory entry's own path (not its link target);
        // "2=ttyUSB0" gives 2 and "/dev/ttyUSB0".
        const int n = e.section('=', 0, 0).toInt();
        const QString what = e.section('=', 1);
        want[n] = what.startsWith("dir:") ? dir.filePath(what.mid(4)) : "/dev/" + what;
    }
    QCOMPARE(map->Ports(), want);
    for (const auto& [n, path] : want) {
        QCOMPARE(map->DevicePath(n), path);
    }
    // No row uses 0 or 99, so both must give an empty path; numbering starts at 1.
    QCOMPARE(map->DevicePath(0), QString());
    QCOMPARE(map->DevicePath(99), QString());
}

// A device that a directory entry links to is reached by that number only.
void PortMapTest::linkedDeviceGetsNoSecondNumber() {
    QTemporaryDir dir;
    QTemporaryDir dev;
    QFile node(dev.filePath("ttyUSB0"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QVERIFY(QDir().mkpath(dev.filePath("by-id")));
    QVERIFY(Link(node.fileName(), dev.filePath("by-id/usb-Maker_Adapter-if00")));
    // COM2 reaches the node through two links (by-id, then the node), so the map must follow the
    // whole chain to see that ttyUSB0 is taken and give ttyUSB1 number 1.
    QVERIFY(Link(dev.filePath("by-id/usb-Maker_Adapter-if00"), dir.filePath("COM2")));
    auto devices = std::make_shared<Devices>(
        Devices{{"ttyUSB0", node.fileName(), {}}, {"ttyUSB1", "/dev/ttyUSB1", {}}});
    auto map = MapOver(dir.path(), devices);
    map->Refresh();
    QCOMPARE(map->Ports(), (Numbers{{1, "/dev/ttyUSB1"}, {2, dir.filePath("COM2")}}));
}

void PortMapTest::numbersStayWithTheirDevice() {
    QTemporaryDir dir;
    auto devices = std::make_shared<Devices>(Named({"ttyUSB0", "ttyUSB1"}));
    auto map = MapOver(dir.path(), devices);
    map->Refresh();
    QCOMPARE(map->Ports(), (Numbers{{1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}}));

    *devices = Named({"ttyUSB1"});  // ttyUSB0 pulled
    map->Refresh();
    // The freed number 1 is not handed to ttyUSB1, which keeps 2.
    QCOMPARE(map->Ports(), (Numbers{{2, "/dev/ttyUSB1"}}));
    QCOMPARE(map->DevicePath(1), QString());

    *devices = Named({"ttyUSB5", "ttyUSB1"});  // a new adapter does not take COM1
    map->Refresh();
    QCOMPARE(map->Ports(), (Numbers{{2, "/dev/ttyUSB1"}, {3, "/dev/ttyUSB5"}}));

    *devices = Named({"ttyUSB0", "ttyUSB1", "ttyUSB5"});  // ttyUSB0 is back: COM1 again
    map->Refresh();
    QCOMPARE(map->Ports(),
             (Numbers{{1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}, {3, "/dev/ttyUSB5"}}));
}

// An entry placed in the directory later wins its number; the device moves to a free one.
void PortMapTest::newEntryTakesBackItsNumber() {
    QTemporaryDir dir;
    auto devices = std::make_shared<Devices>(Named({"ttyUSB0"}));
    auto map = MapOver(dir.path(), devices);
    map->Refresh();
    QCOMPARE(map->DevicePath(1), QString("/dev/ttyUSB0"));
    // The target need not exist; the directory is consulted on lookup.
    QVERIFY(Link("/dev/pts/elsewhere", dir.filePath("COM1")));
    QCOMPARE(map->DevicePath(1), dir.filePath("COM1"));  // no Refresh needed
    // ttyUSB0 moves to 2, the lowest number left free.
    QCOMPARE(map->Ports(), (Numbers{{1, dir.filePath("COM1")}, {2, "/dev/ttyUSB0"}}));
}

// A scanned device is shown as its path plus its description in parentheses when one is set; a
// directory entry is shown as entry " -> " target, with " (not present)" when the target is
// missing. ttyUSB0 and ttyS0 take 1 and 2, around the reserved 4 and 6.
void PortMapTest::describe() {
    QTemporaryDir dir;
    QTemporaryDir dev;
    QFile node(dev.filePath("ttyX"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QVERIFY(Link(node.fileName(), dir.filePath("COM4")));
    QVERIFY(Link(dev.filePath("absent"), dir.filePath("COM6")));
    auto devices = std::make_shared<Devices>(
        Devices{{"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART, /dev/serial/by-id/usb-FTDI_X-if00"},
                {"ttyS0", "/dev/ttyS0", {}}});
    auto map = MapOver(dir.path(), devices);
    map->Refresh();
    QCOMPARE(map->Describe(1),
             QString("/dev/ttyUSB0 (FT232R USB UART, /dev/serial/by-id/usb-FTDI_X-if00)"));
    QCOMPARE(map->Describe(2), QString("/dev/ttyS0"));
    QCOMPARE(map->Describe(4), dir.filePath("COM4") + " -> " + node.fileName());
    QCOMPARE(map->Describe(6),
             dir.filePath("COM6") + " -> " + dev.filePath("absent") + " (not present)");
    QCOMPARE(map->Describe(3), QString());
}

void PortMapTest::environmentOverride() {
    QTemporaryDir dir;
    QVERIFY(Link("/dev/null", dir.filePath("COM7")));
    // The old value is kept so the variable can be put back at the end; a map built after each
    // change below sees the new setting.
    const QByteArray saved = qgetenv(PortMap::kPortDirEnv);
    qputenv(PortMap::kPortDirEnv, dir.path().toLocal8Bit());
    {
        PortMap map;
        QCOMPARE(map.PortDir(), dir.path());
        // With the override, scanned devices get no numbers, so only the entry COM7 is listed and
        // 1 resolves to nothing.
        QVERIFY(!map.AutoNumbering());
        QCOMPARE(map.Ports(), (Numbers{{7, dir.filePath("COM7")}}));
        QCOMPARE(map.DevicePath(1), QString());
    }
    qunsetenv(PortMap::kPortDirEnv);
    {
        PortMap map;
        QCOMPARE(map.PortDir(), PortMap::DefaultPortDir());
        QVERIFY(map.PortDir().endsWith("/ports"));
        QVERIFY(map.AutoNumbering());
    }
    // A variable that was unset or empty before stays unset.
    if (!saved.isEmpty()) {
        qputenv(PortMap::kPortDirEnv, saved);
    }
}

// Runs the tests under a QCoreApplication without a GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(PortMapTest)
#include "tst_port_map.moc"
