#include "mqtt.h"

#include "log.h"
#include "reading.h"

#include <QHostInfo>
#include <QMetaObject>

#include <mosquitto.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace tvm::serve {
namespace {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

constexpr char kSupportUrl[] = "https://github.com/tvm84h/tvm84h-console/issues";

// The origin block every discovery message carries: what published it.
std::string Origin() {
    return std::string("{\"name\":\"tvm84h\",\"sw_version\":") + device::JsonString(TVM84H_VERSION) +
           ",\"support_url\":" + device::JsonString(kSupportUrl) + "}";
}

}  // namespace

void AppendUtcTime(std::int64_t unixMs, std::string& out) {
    // The standard library's proleptic Gregorian calendar: no time zone database, no locale,
    // nothing allocated.
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{unixMs}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{t - day};
    char text[40];
    const int n = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    out.append(text, static_cast<std::size_t>(n));
}

int ExpireAfterS(const LineConfig& line) {
    const double worstRoundS = line.intervalS + static_cast<double>(line.modules.size()) *
                                                    (line.retries + 1) * PlanningTimeoutMs(line) /
                                                    1000.0;
    return std::max(1, static_cast<int>(std::ceil(3 * worstRoundS)));
}

std::string EntitySlug(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (out.empty() || out.back() != '_') {
            out += '_';
        }
    }
    return out;
}

MqttPublisher::MqttPublisher(MqttConfig config, std::string configFile, QObject* parent)
    : QObject(parent), config_(std::move(config)), file_(std::move(configFile)) {
    where_ = config_.host + ":" + std::to_string(config_.port);
}

MqttPublisher::~MqttPublisher() {
    Shutdown();
}

std::string MqttPublisher::Topic(const std::string& module, const char* leaf) const {
    return config_.prefix + "/" + module + "/" + leaf;
}

bool MqttPublisher::Start(std::string* error) {
    InitLibrary();
    const auto at = [this](const char* key) {
        const auto it = config_.keyLines.find(key);
        return file_ + ":" + std::to_string(it == config_.keyLines.end() ? 0 : it->second) + ": ";
    };
    std::string password;
    std::string why;
    if (!config_.passwordFile.empty()) {
        std::optional<std::string> read = ReadPasswordFile(config_.passwordFile, &why);
        if (!read) {
            *error = at("password_file") + "password_file " + config_.passwordFile + ": " + why;
            return false;
        }
        password = std::move(*read);
    }
    // The library reads the file itself, blocking: only a regular file of a sane size is
    // handed to it.
    if (config_.tls && !config_.caFile.empty() &&
        !ReadRegularFile(config_.caFile, kMaxCaFileBytes, &why)) {
        *error = at("ca_file") + "ca_file " + config_.caFile + ": " + why;
        return false;
    }
    std::string id = config_.clientId;
    if (id.empty()) {
        id =
            "tvm84h-" + QHostInfo::localHostName().toStdString() + "-" + std::to_string(::getpid());
    }
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) {
        *error = at("") + "the MQTT client cannot be created";
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!config_.username.empty() &&
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.passwordFile.empty() ? nullptr : password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        *error = at("username") + "username refused by the MQTT library";
        return false;
    }
    if (config_.tls) {
        const int rc = config_.caFile.empty()
                           ? mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                           : mosquitto_tls_set(client_, config_.caFile.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = at(config_.caFile.empty() ? "tls" : "ca_file") +
                     "TLS cannot be set up: " + mosquitto_strerror(rc);
            return false;
        }
    }
    const std::string statusTopic = config_.prefix + "/status";
    mosquitto_will_set(client_, statusTopic.c_str(), 7, "offline", 1, true);
    mosquitto_threaded_set(client_, true);  // the network loop is NetworkLoop's thread
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
        auto* p = static_cast<MqttPublisher*>(self);
        if (rc == 0) {
            p->sessionUp_.store(true);
        }
        QMetaObject::invokeMethod(
            p, [p, rc] { p->OnConnected(rc); }, Qt::QueuedConnection);
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int rc) {
        auto* p = static_cast<MqttPublisher*>(self);
        QMetaObject::invokeMethod(
            p, [p, rc] { p->OnDisconnected(rc); }, Qt::QueuedConnection);
    });
    stop_.store(false);
    network_ = std::thread([this] { NetworkLoop(); });
    return true;
}

void MqttPublisher::NetworkLoop() {
    int delayS = kFirstDelayS;
    bool first = true;
    while (!stop_.load()) {
        int rc = first ? mosquitto_connect_async(client_, config_.host.c_str(), config_.port,
                                                 config_.keepaliveS)
                       : mosquitto_reconnect_async(client_);
        first = false;
        std::chrono::steady_clock::time_point deadline{};
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(client_, 200, 1);
            if (stop_.load()) {
                // Shutdown's last messages and the disconnect get this long to leave.
                const auto now = std::chrono::steady_clock::now();
                if (deadline == std::chrono::steady_clock::time_point{}) {
                    deadline = now + std::chrono::seconds(2);
                } else if (now > deadline) {
                    break;
                }
            }
        }
        if (stop_.load()) {
            break;
        }
        if (sessionUp_.exchange(false)) {
            delayS = kFirstDelayS;  // a connection was made: start over
        }
        const std::string why =
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        QMetaObject::invokeMethod(
            this, [this, why] { OnConnectFailed(why); }, Qt::QueuedConnection);
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(delayS), [this] { return stop_.load(); });
        delayS = std::min(delayS * 2, kMaxDelayS);
    }
}

void MqttPublisher::Tell(int priority, const std::string& what, const std::string& line) {
    if (what == told_) {
        return;
    }
    told_ = what;
    Log(static_cast<Priority>(priority), line);
}

void MqttPublisher::OnConnectFailed(const std::string& why) {
    std::lock_guard lock(stateMutex_);
    connected_ = false;
    // After a refusal or a loss the failure that follows is the reconnect's own: told only
    // when nothing was told before (the broker cannot be reached at all).
    if (told_.empty()) {
        Tell(static_cast<int>(Priority::Warning), "down",
             "MQTT: " + where_ + ": " + why + "; tried again 1 s, 2 s, 4 s ... up to 60 s apart");
    }
}

void MqttPublisher::OnConnected(int rc) {
    std::lock_guard lock(stateMutex_);
    if (rc != 0) {
        const std::string answer = mosquitto_connack_string(rc);
        Tell(static_cast<int>(Priority::Error), "refused: " + answer,
             "MQTT: " + where_ + " refused the connection: " + answer + "; tried again");
        return;
    }
    connected_ = true;
    everConnected_ = true;
    told_.clear();
    Log(Priority::Notice, "MQTT: connected to " + where_);
    Send(config_.prefix + "/status", "online", true);
    AnnounceService();
    for (const std::string& name : removed_) {
        Clear(name);
    }
    removed_.clear();
    for (const auto& [name, m] : modules_) {
        Announce(m);
        if (m.available) {
            Send(m.availabilityTopic, *m.available ? "online" : "offline", true);
        }
    }
}

void MqttPublisher::OnDisconnected(int rc) {
    std::lock_guard lock(stateMutex_);
    connected_ = false;
    // Likewise; and a refusal is followed by the broker closing the connection, which the
    // refusal has said already.
    if (rc != 0 && told_.empty()) {
        Tell(static_cast<int>(Priority::Warning), "down",
             "MQTT: " + where_ + (everConnected_ ? ": connection lost" : ": cannot be reached") +
                 "; tried again 1 s, 2 s, 4 s ... up to 60 s apart");
    }
}

void MqttPublisher::Send(const std::string& topic, const std::string& payload, bool retain) {
    if (client_ == nullptr) {
        return;
    }
    // Queued for the network thread; dropped while not connected (the library refuses it).
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 0, retain);
}

std::string MqttPublisher::ServiceId() const {
    return "tvm84h_service_" + EntitySlug(config_.prefix);
}

// The service as a device of its own: one connectivity entity that follows <prefix>/status.
void MqttPublisher::AnnounceService() {
    const std::string id = ServiceId();
    const std::string payload =
        "{\"name\":\"Service\",\"unique_id\":" + device::JsonString(id) +
        ",\"default_entity_id\":" + device::JsonString("binary_sensor." + id) +
        ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\","
        "\"state_topic\":" +
        device::JsonString(config_.prefix + "/status") +
        ",\"payload_on\":\"online\",\"payload_off\":\"offline\",\"device\":{\"identifiers\":[" +
        device::JsonString(id) + "],\"name\":" + device::JsonString("tvm84h serve (" + config_.prefix + ")") +
        ",\"model\":\"tvm84h serve\",\"sw_version\":" + device::JsonString(TVM84H_VERSION) +
        "},\"origin\":" + Origin() + "}";
    Send(config_.discoveryPrefix + "/binary_sensor/" + id + "/config", payload, true);
}

void MqttPublisher::Announce(const Module& m) {
    const std::string& name = m.config.name;
    const std::string device =
        "{\"identifiers\":[" + device::JsonString("tvm84h_" + name) +
        "],\"name\":" + device::JsonString(name) + ",\"model\":\"TVM84-H\"" +
        (m.randomId ? ",\"serial_number\":" + device::JsonString(std::to_string(*m.randomId))
                    : std::string()) +
        (m.config.place.empty() ? std::string()
                                : ",\"suggested_area\":" + device::JsonString(m.config.place)) +
        ",\"via_device\":" + device::JsonString(ServiceId()) + "}";
    const std::string availability =
        "[{\"topic\":" + device::JsonString(config_.prefix + "/status") + "},{\"topic\":" +
        device::JsonString(Topic(name, "availability")) + "}]";
    struct Sensor {
        const char* key;
        const char* deviceClass;
        const char* unit;
        const char* title;
    };
    for (const Sensor& s : {Sensor{"temperature", "temperature", "\u00b0C", "Temperature"},
                            Sensor{"humidity", "humidity", "%", "Humidity"}}) {
        const std::string unique = "tvm84h_" + name + "_" + s.key;
        const std::string payload =
            "{\"name\":" + device::JsonString(s.title) + ",\"unique_id\":" + device::JsonString(unique) +
            ",\"default_entity_id\":" + device::JsonString("sensor." + EntitySlug(unique)) +
            ",\"device_class\":\"" + s.deviceClass +
            "\",\"unit_of_measurement\":" + device::JsonString(s.unit) +
            ",\"state_class\":\"measurement\",\"suggested_display_precision\":1"
            ",\"state_topic\":" +
            device::JsonString(Topic(name, "state")) + ",\"value_template\":" +
            device::JsonString(std::string("{{ value_json.") + s.key + " }}") +
            ",\"expire_after\":" + std::to_string(m.expireAfterS) +
            ",\"availability\":" + availability + ",\"availability_mode\":\"all\"" +
            ",\"device\":" + device + ",\"origin\":" + Origin() + "}";
        Send(config_.discoveryPrefix + "/sensor/" + unique + "/config", payload, true);
    }
}

void MqttPublisher::Clear(const std::string& module) {
    for (const char* key : {"temperature", "humidity"}) {
        Send(config_.discoveryPrefix + "/sensor/tvm84h_" + module + "_" + key + "/config", "",
             true);
    }
    Send(Topic(module, "availability"), "", true);
    Send(Topic(module, "state"), "", true);
}

void MqttPublisher::SetModules(const std::vector<LineConfig>& lines) {
    std::lock_guard lock(stateMutex_);
    std::map<std::string, Module> next;
    for (const LineConfig& line : lines) {
        for (const ModuleConfig& mc : line.modules) {
            Module m{line.name,
                     mc,
                     std::nullopt,
                     std::nullopt,
                     ExpireAfterS(line),
                     Topic(mc.name, "state"),
                     Topic(mc.name, "availability")};
            if (const auto it = modules_.find(mc.name); it != modules_.end() &&
                                                        it->second.config.station == mc.station &&
                                                        it->second.line == line.name) {
                m.randomId = it->second.randomId;
                m.available = it->second.available;
            }
            next.emplace(mc.name, std::move(m));
        }
    }
    for (const auto& [name, old] : modules_) {
        if (!next.contains(name)) {
            Log(Priority::Notice, "MQTT: module " + name +
                                      " is no longer configured: its Home Assistant entities "
                                      "and retained topics are removed" +
                                      (connected_ ? std::string() : " at the next connect"));
            if (connected_) {
                Clear(name);
            } else {
                removed_.insert(name);
            }
        }
    }
    for (const auto& [name, m] : next) {
        removed_.erase(name);
    }
    modules_ = std::move(next);
    if (connected_) {
        for (const auto& [name, m] : modules_) {
            Announce(m);
        }
    }
}

void MqttPublisher::Publish(const Reading& r) {
    std::lock_guard lock(stateMutex_);
    const auto it = modules_.find(r.module);
    if (it == modules_.end()) {
        return;
    }
    Module& m = it->second;
    if (r.randomId && r.randomId != m.randomId) {
        m.randomId = r.randomId;
        Announce(m);
    }
    const bool available = r.value.Heard();
    if (m.available != available) {
        m.available = available;
        Send(m.availabilityTopic, available ? "online" : "offline", true);
    }
    // The status words are plain lower-case words: no JSON escaping needed.
    payload_.clear();
    payload_ += "{\"temperature\":";
    payload_ += r.value.temperature ? device::TenthsText(*r.value.temperature) : "null";
    payload_ += ",\"humidity\":";
    payload_ += r.value.humidity ? device::TenthsText(*r.value.humidity) : "null";
    payload_ += ",\"status\":\"";
    payload_ += device::StatusWord(r.value);
    payload_ += "\",\"time\":\"";
    AppendUtcTime(r.unixMs, payload_);
    payload_ += "\"}";
    Send(m.stateTopic, payload_, true);
}

void MqttPublisher::Shutdown() {
    if (client_ == nullptr) {
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (connected_) {
            for (const auto& [name, m] : modules_) {
                Send(m.availabilityTopic, "offline", true);
            }
            Send(config_.prefix + "/status", "offline", true);
        }
    }
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    mosquitto_disconnect(client_);
    if (network_.joinable()) {
        network_.join();
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
    std::lock_guard lock(stateMutex_);
    connected_ = false;
}

}  // namespace tvm::serve
