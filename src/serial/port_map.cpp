#include "port_map.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <set>
#include <utility>

namespace tvm {
namespace {

bool IsUsb(const QString& name) {
    return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"));
}

// The path with every link resolved, or the path itself when it does not resolve.
QString Resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

}  // namespace

QString PortMap::CurrentPortDir() {
    const QByteArray env = qgetenv(kPortDirEnv);
    return env.isEmpty() ? DefaultPortDir() : QString::fromLocal8Bit(env);
}

QString PortMap::GatewayNotePath(const QString& portDir, int n) {
    return QDir(portDir).filePath(QStringLiteral("COM%1.gateway").arg(n));
}

QString PortMap::BridgedGateway(const QString& portDir, int n) {
    const QString link = QDir(portDir).filePath(QStringLiteral("COM%1").arg(n));
    if (!QFileInfo(link).isSymLink()) {
        return {};
    }
    QFile note(GatewayNotePath(portDir, n));
    if (!note.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(note.read(512)).trimmed();
}

PortMap::PortMap() {
    const QByteArray env = qgetenv(kPortDirEnv);
    if (!env.isEmpty()) {
        dir_ = QString::fromLocal8Bit(env);
        auto_ = false;
    } else {
        dir_ = DefaultPortDir();
        auto_ = true;
        scanner_ = SystemScanner();
    }
}

PortMap::PortMap(QString portDir, bool autoNumbering, Scanner scanner)
    : dir_(std::move(portDir)), auto_(autoNumbering), scanner_(std::move(scanner)) {}

QString PortMap::DefaultPortDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/ports");
}

PortMap::Scanner PortMap::SystemScanner() {
    return [] {
        // by-id links name the adapter (maker, serial number) and survive replugging.
        std::map<QString, QString> byId;
        const QDir idDir(QStringLiteral("/dev/serial/by-id"));
        for (const QFileInfo& link : idDir.entryInfoList(QDir::System | QDir::Files)) {
            byId[Resolved(link.absoluteFilePath())] = link.absoluteFilePath();
        }
        std::vector<Device> out;
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
            Device d{info.portName(), info.systemLocation(), {}};
            QStringList parts;
            if (!info.description().isEmpty()) {
                parts << info.description();
            }
            const auto it = byId.find(Resolved(d.path));
            if (it != byId.end()) {
                parts << it->second;
            }
            d.description = parts.join(QStringLiteral(", "));
            out.push_back(std::move(d));
        }
        return out;
    };
}

bool PortMap::NaturalLess(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i;
            qsizetype je = j;
            while (ie < a.size() && a[ie].isDigit()) {
                ++ie;
            }
            while (je < b.size() && b[je].isDigit()) {
                ++je;
            }
            // Compare by value without overflow: strip leading zeros, then length, then text.
            qsizetype is = i;
            qsizetype js = j;
            while (is + 1 < ie && a[is] == QLatin1Char('0')) {
                ++is;
            }
            while (js + 1 < je && b[js] == QLatin1Char('0')) {
                ++js;
            }
            const QStringView da = QStringView(a).sliced(is, ie - is);
            const QStringView db = QStringView(b).sliced(js, je - js);
            if (da.size() != db.size()) {
                return da.size() < db.size();
            }
            const int c = da.compare(db);
            if (c != 0) {
                return c < 0;
            }
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) {
        return (a.size() - i) < (b.size() - j);
    }
    return a < b;  // equal by value ("COM01" vs "COM1"): any fixed order
}

void PortMap::ReadDirectory() {
    dirEntries_.clear();
#ifndef Q_OS_WIN
    static const QRegularExpression kName(QStringLiteral("^COM([1-9][0-9]{0,8})$"));
    const QDir dir(dir_);
    const QStringList names = dir.entryList({QStringLiteral("COM*")},
                                            QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QRegularExpressionMatch m = kName.match(name);
        if (m.hasMatch()) {
            dirEntries_[m.captured(1).toInt()] = dir.filePath(name);
        }
    }
#endif
}

void PortMap::Assign(std::vector<Device> devices) {
    // Devices that a directory entry already stands for get no second number.
    std::set<QString> linked;
    for (const auto& [n, path] : dirEntries_) {
        linked.insert(Resolved(path));
    }
    std::erase_if(devices, [&](const Device& d) { return linked.contains(Resolved(d.path)); });
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        if (IsUsb(a.name) != IsUsb(b.name)) {
            return IsUsb(a.name);
        }
        return NaturalLess(a.name, b.name);
    });

    for (auto& [path, a] : assigned_) {
        a.present = false;
    }
    // A number that a directory entry now reserves is taken back from its device.
    std::erase_if(assigned_,
                  [&](const auto& kv) { return dirEntries_.contains(kv.second.number); });
    std::set<int> taken;
    for (const auto& [n, path] : dirEntries_) {
        taken.insert(n);
    }
    for (const auto& [path, a] : assigned_) {
        taken.insert(a.number);
    }
    int next = 1;
    for (Device& d : devices) {
        auto it = assigned_.find(d.path);
        if (it == assigned_.end()) {
            while (taken.contains(next)) {
                ++next;
            }
            it = assigned_.emplace(d.path, Assigned{next, false, {}}).first;
            taken.insert(next);
        }
        it->second.present = true;
        it->second.description = d.description;
    }
}

void PortMap::Update(bool forceScan) {
#ifdef Q_OS_WIN
    Q_UNUSED(forceScan);
#else
    ReadDirectory();
    if (!auto_ || !scanner_) {
        return;
    }
    if (forceScan || !lastScan_.isValid() || lastScan_.elapsed() >= kRescanMs) {
        Assign(scanner_());
        lastScan_.start();
    } else if (std::any_of(dirEntries_.begin(), dirEntries_.end(), [&](const auto& kv) {
                   return std::any_of(assigned_.begin(), assigned_.end(),
                                      [&](const auto& a) { return a.second.number == kv.first; });
               })) {
        Assign(scanner_());  // a new directory entry took a number: settle it at once
        lastScan_.start();
    }
#endif
}

void PortMap::Refresh() {
    Update(true);
}

QString PortMap::DevicePath(int n) {
    if (n < 1) {
        return {};
    }
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(n);
#else
    Update(false);
    if (const auto it = dirEntries_.find(n); it != dirEntries_.end()) {
        return it->second;
    }
    for (const auto& [path, a] : assigned_) {
        if (a.number == n && a.present) {
            return path;
        }
    }
    return {};
#endif
}

QString PortMap::Describe(int n) {
    const QString path = DevicePath(n);
    if (path.isEmpty()) {
        return {};
    }
#ifdef Q_OS_WIN
    return path;
#else
    if (dirEntries_.contains(n)) {
        const QFileInfo info(path);
        if (!info.isSymLink()) {
            return path;
        }
        const QString target = info.symLinkTarget();
        const QString canonical = info.canonicalFilePath();
        QString text = path + QStringLiteral(" -> ") + target;
        if (canonical.isEmpty()) {
            text += QStringLiteral(" (not present)");
        } else if (canonical != target) {
            text += QStringLiteral(" (") + canonical + QLatin1Char(')');
        }
        return text;
    }
    const auto it = assigned_.find(path);
    if (it != assigned_.end() && !it->second.description.isEmpty()) {
        return path + QStringLiteral(" (") + it->second.description + QLatin1Char(')');
    }
    return path;
#endif
}

std::map<int, QString> PortMap::Ports() {
    std::map<int, QString> out;
#ifdef Q_OS_WIN
    return out;  // every COMn may exist; the serial layer finds out by opening
#else
    Update(false);
    for (const auto& [path, a] : assigned_) {
        if (a.present) {
            out[a.number] = path;
        }
    }
    for (const auto& [n, path] : dirEntries_) {
        out[n] = path;
    }
    return out;
#endif
}

}  // namespace tvm
