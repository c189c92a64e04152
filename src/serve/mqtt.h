// The readings on an MQTT broker (libmosquitto, its network loop in a thread of its own, so a
// slow or absent broker never holds up polling or /metrics):
//   <prefix>/<module>/state         {"temperature":23.5,"humidity":56.2,"status":"ok",
//                                    "time":"2026-05-01T19:14:03.250Z"}, retained; null values
//                                    with the status of a failed reading
//   <prefix>/<module>/availability  online / offline, retained: whether the module answers
//   <prefix>/status                 online / offline, retained; offline is also the last will
//   <discovery>/sensor/tvm84h_<module>_temperature/config   Home Assistant discovery,
//   <discovery>/sensor/tvm84h_<module>_humidity/config      retained, on every connect
//   <discovery>/binary_sensor/tvm84h_service_<prefix>/config  the service itself, the device
//                                    every module is reached through (via_device)
// Home Assistant takes a sensor as available only while both the service's status and the
// module's availability say online (availability_mode all): after a crash the last will turns
// every module unavailable although its own retained availability still says online. The
// state is retained so a Home Assistant that restarts shows the last reading at once rather
// than nothing until the next round (hours with a long interval); expire_after (ExpireAfterS)
// turns a sensor unavailable when no reading came for three rounds, so a value is never shown
// as current for long after the readings stopped.
// A module dropped from the configuration has its discovery, availability and state topics
// cleared (empty retained payloads: Home Assistant removes its entities), now or at the next
// connect.
// A lost broker is reconnected 1 s, 2 s, 4 s ... up to 60 s apart; what is published meanwhile
// is dropped (the next round brings fresh readings), the retained topics are sent again on
// connect. Lives in the main thread; Publish is called from the pollers' threads (the state it
// shares with the main thread is under stateMutex_, and libmosquitto's publish is thread-safe).
#ifndef TVM_SERVE_MQTT_H
#define TVM_SERVE_MQTT_H

#include "config.h"
#include "poller.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;

namespace tvm::serve {

// Seconds without a reading after which Home Assistant takes a module's sensors as unavailable:
// three of the line's worst rounds, a round being the interval plus every module of the line
// timing out on every try. Interval 10 s, 3 modules, timeout 500 ms, 1 retry:
// 3 x (10 + 3 x 2 x 0.5) = 39 s.
int ExpireAfterS(const LineConfig& line);
// An entity id's object part as Home Assistant takes it: lower case, [a-z0-9_].
std::string EntitySlug(std::string_view text);

class MqttPublisher : public QObject {
public:
    MqttPublisher(MqttConfig config, std::string configFile, QObject* parent = nullptr);
    ~MqttPublisher() override;  // Shutdown()

    // Sets the client up and starts connecting (in the background). False with *error (the
    // configuration file and line) when a file it names cannot be read or the library refuses.
    bool Start(std::string* error);
    // The modules to announce; those no longer among them are cleared from the broker (logged).
    void SetModules(const std::vector<LineConfig>& lines);
    // Any thread. The state message is made in a buffer kept for the next reading, the topics
    // once per module (SetModules): what a reading allocates is the library's packet, freed
    // once sent.
    void Publish(const Reading& reading);
    // Every module offline, the service offline, then disconnects and joins the network thread.
    void Shutdown();
    const MqttConfig& Config() const { return config_; }

private:
    struct Module {
        std::string line;
        ModuleConfig config;
        std::optional<std::uint16_t> randomId;
        std::optional<bool> available;
        int expireAfterS = 0;
        std::string stateTopic;         // <prefix>/<module>/state
        std::string availabilityTopic;  // <prefix>/<module>/availability
    };

    static constexpr int kFirstDelayS = 1;
    static constexpr int kMaxDelayS = 60;

    // The network thread: connects, runs the client's loop, and after a failed or lost
    // connection waits kFirstDelayS, then twice as long each time up to kMaxDelayS (back to
    // kFirstDelayS once a connection was made), until Shutdown.
    void NetworkLoop();
    void OnConnected(int rc);                      // main thread
    void OnDisconnected(int rc);                   // main thread
    void OnConnectFailed(const std::string& why);  // main thread
    void Send(const std::string& topic, const std::string& payload, bool retain);
    void Announce(const Module& m);
    void AnnounceService();
    void Clear(const std::string& module);  // its retained topics emptied
    std::string ServiceId() const;
    std::string Topic(const std::string& module, const char* leaf) const;

    MqttConfig config_;
    std::string file_;
    std::string where_;  // "host:port"
    mosquitto* client_ = nullptr;
    std::thread network_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sessionUp_{false};  // a connection was accepted since the last failure
    std::mutex mutex_;  // with wake_: the network thread's wait between connection tries
    std::condition_variable wake_;
    // Guards what follows: the main thread (connection events, SetModules, Shutdown) and the
    // pollers (Publish) share it.
    std::mutex stateMutex_;
    bool connected_ = false;
    bool everConnected_ = false;
    // What the log last said of the broker since the last accepted connection: "" (nothing),
    // "down" (unreachable or lost; told once until a connection is accepted), or "refused:
    // <the broker's answer>" (told on each change of the answer, as after a lost connection
    // the broker starts to refuse this client).
    std::string told_;
    void Tell(int priority, const std::string& what, const std::string& line);
    std::map<std::string, Module> modules_;  // by name
    std::set<std::string> removed_;           // to clear at the next connect
    std::string payload_;                     // Publish's buffer, kept for the next reading
};

// UTC with milliseconds as the state message carries it: "2026-05-01T19:14:03.250Z"; written
// to out (which is not cleared). Years 0 to 9999.
void AppendUtcTime(std::int64_t unixMs, std::string& out);

}  // namespace tvm::serve

#endif  // TVM_SERVE_MQTT_H
