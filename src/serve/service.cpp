#include "service.h"

#include "config.h"
#include "http_guard.h"
#include "log.h"
#include "metrics.h"
#include "mqtt.h"
#include "poller.h"
#include "port_access.h"
#include "status_page.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tvm::serve {
namespace {

int g_signalFds[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
    const char byte = sig == SIGHUP ? 'H' : 'T';
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[1], &byte, 1);
}

std::optional<QHostAddress> ListenAddress(const std::string& host) {
    if (host == "localhost") {
        return QHostAddress(QHostAddress::LocalHost);
    }
    QHostAddress a;
    if (!a.setAddress(QString::fromStdString(host))) {
        return std::nullopt;
    }
    return a;
}

// The checks the reader leaves to the service: ports the tool can name, addresses it can listen
// on, the files [mqtt] names. Run on the configuration as far as it was read, so one run
// reports every error.
std::vector<std::string> CheckWithQt(const Config& c, const std::string& file) {
    std::vector<std::string> errors;
    for (const LineConfig& l : c.lines) {
        if (!l.port.empty() && !master::ParsePort(QString::fromStdString(l.port))) {
            errors.push_back(file + ":" + std::to_string(l.portLine) + ": port '" + l.port +
                             "': give COMn, a device path (/dev/ttyUSB0), tcp://HOST:PORT or "
                             "rtu+tcp://HOST:PORT");
        }
    }
    if (c.prometheus.enabled && !ListenAddress(c.prometheus.host)) {
        errors.push_back(file + ":" + std::to_string(c.prometheus.sourceLine) + ": listen: '" +
                         c.prometheus.host + "' is not an IP address (nor localhost)");
    }
    // Read as the service reads them: a FIFO or a device is refused, never waited on.
    const auto readable = [&](const std::string& path, const char* key, bool password) {
        if (path.empty()) {
            return;
        }
        std::string why;
        if (password ? ReadPasswordFile(path, &why).has_value()
                     : ReadRegularFile(path, kMaxCaFileBytes, &why).has_value()) {
            return;
        }
        const auto it = c.mqtt.keyLines.find(key);
        errors.push_back(file + ":" + std::to_string(it == c.mqtt.keyLines.end() ? 0 : it->second) +
                         ": " + key + " " + path + ": " + why);
    };
    if (c.mqtt.enabled) {
        readable(c.mqtt.passwordFile, "password_file", true);
        readable(c.mqtt.caFile, "ca_file", false);
    }
    return errors;
}

// Every error of the file, the reader's and CheckWithQt's, in the order of the file; the
// configuration only without any.
ConfigResult ReadAndCheck(const std::string& path) {
    ConfigResult r = LoadConfig(path);
    MergeErrors(r.errors, CheckWithQt(r.partial, path), path);
    if (!r.errors.empty()) {
        r.config.reset();
    }
    return r;
}

std::string HostPort(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// Whether a line polled with a's settings polls as with b's: the same name, port, line
// settings, timing and modules (where in the file they stand does not matter).
bool SameSettings(LineConfig a, LineConfig b) {
    a.sourceLine = a.portLine = b.sourceLine = b.portLine = 0;
    for (auto* l : {&a, &b}) {
        for (ModuleConfig& m : l->modules) {
            m.sourceLine = 0;
        }
    }
    return a == b;
}

class Service : public QObject {
public:
    explicit Service(std::string path) : path_(std::move(path)) {}
    ~Service() override { Shutdown(); }

    // The configuration read and checked; its messages logged when it has errors.
    std::optional<Config> Read() {
        ConfigResult r = ReadAndCheck(path_);
        for (const std::string& e : r.errors) {
            Log(Priority::Error, e);
        }
        if (!r.errors.empty()) {
            return std::nullopt;
        }
        return r.config;
    }

    // 0, or the exit code.
    int Start() {
        std::optional<Config> c = Read();
        if (!c) {
            return 2;
        }
        if (!StartMqtt(c->mqtt)) {
            return 2;  // a file it names cannot be read: the configuration's to fix
        }
        if (!StartHttp(c->prometheus)) {
            return 1;
        }
        StartLines(*c);
        config_ = std::move(*c);
        Log(Priority::Notice,
            "serving " + std::to_string(config_.lines.size()) + " line(s) from " + path_);
        return 0;
    }

    void Reload() {
        Log(Priority::Notice, "reloading " + path_);
        std::optional<Config> c = Read();
        if (!c) {
            Log(Priority::Error, "reload refused: the running configuration goes on");
            return;
        }
        if (!(c->prometheus == config_.prometheus) && !StartHttp(c->prometheus)) {
            Log(Priority::Error, "reload refused: the running configuration goes on");
            return;
        }
        // Also when the section is unchanged but its client is not running: a start that
        // failed on a file the section names is tried again once the file is mended.
        if (!(c->mqtt == config_.mqtt) || (c->mqtt.enabled && !mqtt_)) {
            if (mqtt_) {
                mqtt_->SetModules(c->lines);  // the modules dropped cleared on the old broker
            }
            TakeMqtt().reset();
            if (!StartMqtt(c->mqtt)) {
                Log(Priority::Error, "MQTT: not publishing until the next reload");
            }
        }
        StartLines(*c);
        config_ = std::move(*c);
        Log(Priority::Notice, "reloaded: " + std::to_string(config_.lines.size()) + " line(s)");
    }

    void Shutdown() {
        StopLines();
        TakeMqtt().reset();  // every module and the service offline
        http_.reset();
    }

private:
    bool StartHttp(const PrometheusConfig& p) {
        if (!p.enabled) {
            http_.reset();
            return true;
        }
        auto server = std::make_unique<QHttpServer>();
        server->route(QStringLiteral("/metrics"), [this] {
            return QHttpServerResponse(
                QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"),
                QByteArray::fromStdString(Metrics()));
        });
        server->route(QStringLiteral("/"), [this] {
            return QHttpServerResponse(
                QByteArrayLiteral("text/html; charset=utf-8"),
                QByteArray::fromStdString(
                    RenderStatusPage(Lines(), QDateTime::currentMSecsSinceEpoch())));
        });
        const quint16 port =
            HttpGuard::Listen(*server, *ListenAddress(p.host), static_cast<quint16>(p.port));
        if (port == 0) {
            Log(Priority::Error, path_ + ":" + std::to_string(p.sourceLine) +
                                     ": listen: " + p.host + ":" + std::to_string(p.port) +
                                     " cannot be listened on (in use, or not this host's)");
            return false;
        }
        http_ = std::move(server);
        Log(Priority::Notice, "metrics on http://" + HostPort(p.host, port) +
                                  "/metrics, the status page at /");
        return true;
    }

    bool StartMqtt(const MqttConfig& m) {
        if (!m.enabled) {
            return true;
        }
        auto client = std::make_unique<MqttPublisher>(m, path_);
        std::string error;
        if (!client->Start(&error)) {
            Log(Priority::Error, error);
            return false;
        }
        std::lock_guard lock(mutex_);
        mqtt_ = std::move(client);
        return true;
    }

    // The running MQTT client taken out of the pollers' reach; ended by its owner outside the
    // lock (its shutdown takes up to 2 s, which would hold up the pollers).
    std::unique_ptr<MqttPublisher> TakeMqtt() {
        std::lock_guard lock(mutex_);
        return std::move(mqtt_);
    }

    // Starts the lines of c. A line already polled with the same settings goes on untouched
    // (its thread, its port, its readings); the others are stopped, and started anew.
    void StartLines(const Config& c) {
        std::vector<std::unique_ptr<LinePoller>> kept;
        std::vector<std::unique_ptr<LinePoller>> stopped;
        for (auto& p : pollers_) {
            const auto same =
                std::find_if(c.lines.begin(), c.lines.end(),
                             [&p](const LineConfig& l) { return SameSettings(l, p->Config()); });
            if (same != c.lines.end()) {
                kept.push_back(std::move(p));
            } else {
                p->Stop();  // all asked first, so they end side by side
                stopped.push_back(std::move(p));
            }
        }
        pollers_.clear();
        std::map<std::string, std::int64_t> quietUs;  // port -> the wait a given-up read needs
        for (auto& p : stopped) {
            p->wait();  // its port closed
            if (p->GaveUpRead()) {
                quietUs[p->Config().port] = 3 * p->TimeoutUs();
            }
        }
        stopped.clear();
        std::unique_lock lock(mutex_);  // the kept pollers record on
        std::map<std::string, LineMetrics> next;
        for (const LineConfig& l : c.lines) {
            LineMetrics lm;
            lm.line = l.name;
            if (const auto it = lines_.find(l.name); it != lines_.end()) {
                lm.counters = it->second.counters;  // counters go on across a reload
            }
            for (const ModuleConfig& m : l.modules) {
                ModuleMetrics mm;
                mm.module = m.name;
                mm.station = m.station;
                if (const auto it = lines_.find(l.name); it != lines_.end()) {
                    for (const ModuleMetrics& old : it->second.modules) {
                        if (old.module == m.name && old.station == m.station) {
                            mm = old;
                        }
                    }
                }
                mm.place = m.place;
                lm.modules.push_back(std::move(mm));
            }
            next.emplace(l.name, std::move(lm));
        }
        lines_ = std::move(next);
        if (mqtt_) {
            mqtt_->SetModules(c.lines);
        }
        lock.unlock();
        pollers_ = std::move(kept);
        for (const LineConfig& l : c.lines) {
            if (std::any_of(pollers_.begin(), pollers_.end(),
                            [&l](const auto& p) { return p->Config().name == l.name; })) {
                continue;
            }
            LineCounters base;
            {
                std::lock_guard relock(mutex_);
                base = lines_[l.name].counters;
            }
            auto poller = std::make_unique<LinePoller>(
                l,
                [this, base](const Reading& r, const LineCounters& counted) {
                    LineCounters total = counted;
                    total.requests += base.requests;
                    total.replies += base.replies;
                    total.timeouts += base.timeouts;
                    total.crcErrors += base.crcErrors;
                    total.exceptions += base.exceptions;
                    OnReading(r, total);
                },
                quietUs[l.port]);
            poller->start();
            pollers_.push_back(std::move(poller));
        }
    }

    void StopLines() {
        for (auto& p : pollers_) {
            p->Stop();
        }
        pollers_.clear();  // each joined; its port closed
    }

    // In the poller's thread, right after the reading: the table the metrics and the status
    // page are made from, and the broker (libmosquitto queues the message for its network
    // thread, which it wakes: the one wake-up of a reading). A poller stopped by a reload is
    // joined before the table is rebuilt, so no reading of the lines before arrives after it.
    void OnReading(const Reading& r, const LineCounters& counters) {
        std::lock_guard lock(mutex_);
        const auto it = lines_.find(r.line);
        if (it == lines_.end()) {
            return;
        }
        it->second.counters = counters;
        for (ModuleMetrics& m : it->second.modules) {
            if (m.module == r.module) {
                m.last = r;
                if (r.value.status == device::ReadingStatus::Ok) {
                    m.lastGood = r;
                }
            }
        }
        if (mqtt_) {
            mqtt_->Publish(r);
        }
    }

    // In the order of the file.
    std::vector<LineMetrics> Lines() const {
        std::lock_guard lock(mutex_);
        std::vector<LineMetrics> lines;
        for (const LineConfig& l : config_.lines) {
            if (const auto it = lines_.find(l.name); it != lines_.end()) {
                lines.push_back(it->second);
            }
        }
        return lines;
    }

    std::string Metrics() const { return RenderMetrics(Lines()); }

    std::string path_;
    Config config_;  // main thread only
    // Guards lines_ and mqtt_: the pollers record their readings from their own threads; the
    // main thread reads the table for /metrics and the status page, rebuilds it on a reload,
    // and swaps the client. Held for a reading's record and publish, never across a wait.
    mutable std::mutex mutex_;
    std::map<std::string, LineMetrics> lines_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::vector<std::unique_ptr<LinePoller>> pollers_;  // main thread only
    std::unique_ptr<QHttpServer> http_;
};

}  // namespace

int CheckConfig(const std::string& configPath, std::ostream& out, std::ostream& err) {
    const ConfigResult r = ReadAndCheck(configPath);
    if (!r.config) {
        for (const std::string& e : r.errors) {
            err << e << '\n';
        }
        err << configPath << ": " << r.errors.size()
            << " error(s); the configuration would be refused\n";
        return 2;
    }
    const Config& c = *r.config;
    out << configPath << ": the configuration is good\n";
    for (const LineConfig& l : c.lines) {
        char interval[32];
        std::snprintf(interval, sizeof interval, "%g", l.intervalS);
        out << "line " << l.name << ": " << l.port << ", " << device::Describe(l.line)
            << ", a round every " << interval << " s, timeout ";
        if (l.timeoutMs > 0) {
            out << l.timeoutMs << " ms, ";
        } else {
            out << "from the line, ";
        }
        out << l.retries << " retr" << (l.retries == 1 ? "y" : "ies") << '\n';
        for (const ModuleConfig& m : l.modules) {
            out << "  module " << m.name << ": station " << m.station
                << (m.place.empty() ? std::string() : ", " + m.place) << '\n';
            if (c.mqtt.enabled) {
                out << "    MQTT " << c.mqtt.prefix << '/' << m.name << "/state, " << c.mqtt.prefix
                    << '/' << m.name << "/availability; Home Assistant "
                    << c.mqtt.discoveryPrefix << "/sensor/tvm84h_" << m.name
                    << "_{temperature,humidity}/config, unavailable after " << ExpireAfterS(l)
                    << " s without a reading\n";
            }
        }
    }
    if (c.mqtt.enabled) {
        out << "MQTT: " << HostPort(c.mqtt.host, c.mqtt.port) << (c.mqtt.tls ? " over TLS" : "")
            << (c.mqtt.username.empty() ? std::string() : " as " + c.mqtt.username)
            << ", status " << c.mqtt.prefix << "/status, discovery under "
            << c.mqtt.discoveryPrefix << '\n';
    } else {
        out << "MQTT: off (no [mqtt] section)\n";
    }
    if (c.prometheus.enabled) {
        const std::string base = "http://" + HostPort(c.prometheus.host, c.prometheus.port);
        out << "metrics: " << base << "/metrics, the status page " << base << "/\n";
    } else {
        out << "metrics: off\n";
    }
    return 0;
}

int RunService(const std::string& configPath) {
    // The pollers' threads get Qt's own event dispatcher rather than GLib's (the main thread,
    // made with the QCoreApplication, keeps its own). Under GLib's, every time the Modbus
    // master's socket or serial port turns its write notifier on and off (twice a request)
    // GLib writes the thread's wake-up eventfd, and the next poll returns for it and reads it
    // back: 4 writes, 4 polls and 4 reads a reading of two requests, for nothing. Qt's
    // dispatcher rebuilds its poll set from the notifiers instead. Set before any thread is
    // started (the variable is read when a QThread starts).
    qputenv("QT_NO_THREADED_GLIB", "1");
    // The HTTP server serves plain HTTP, and MQTT's TLS is libmosquitto's own: Qt's TLS is
    // never used. QHttpServer holds a TLS configuration all the same, which would start Qt's
    // OpenSSL backend (its cipher list and OpenSSL's tables, about 220 KB of heap kept for the
    // process's life); Qt's certificate-only backend is enough for that configuration.
    QSslSocket::setActiveBackend(QStringLiteral("cert-only"));
    if (::pipe(g_signalFds) != 0) {
        Log(Priority::Error, "cannot set up signal handling");
        return 1;
    }
    ::fcntl(g_signalFds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_signalFds[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a peer gone away is an error return, not an end

    Service service(configPath);
    if (const int code = service.Start(); code != 0) {
        return code;
    }
    QSocketNotifier notifier(g_signalFds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &service, [&service] {
        char buf[16];
        ssize_t n = 0;
        bool reload = false;
        bool stop = false;
        while ((n = ::read(g_signalFds[0], buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                (buf[i] == 'H' ? reload : stop) = true;
            }
        }
        if (stop) {
            Log(Priority::Notice, "stopping");
            service.Shutdown();
            QCoreApplication::exit(0);
        } else if (reload) {
            service.Reload();
        }
    });
    const int code = QCoreApplication::exec();
    service.Shutdown();
    Log(Priority::Notice, "stopped");
    return code;
}

}  // namespace tvm::serve
