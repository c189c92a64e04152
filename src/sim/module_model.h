// The simulated TVM84-H module: its registers, its sensor and its Modbus RTU request handling.
// No I/O: requests come in as complete frames, replies go out as frames, unsolicited frames
// are signalled. Time comes from the injected Clock, so tests run it on virtual time.
//
// Behaviour:
//   - answers its own station address and station 0; any other station, a bad CRC or a frame
//     shorter than 4 bytes gets no reply. A reply carries the station byte of its request.
//   - the registers, which of them can be written and the values a write takes are the
//     module's register table (registers.h), plus the simulator's own kRegSimSensorFault.
//   - function 03 reads 1..125 consecutive registers; 06 writes one. Other functions get
//     exception 01; a bad quantity or a request of the wrong length exception 03; a register
//     that does not exist (anywhere in a read's range), a command register (for a read) or a
//     read-only one (for a write) exception 02; a value out of the register's write range
//     (for a command: not its guard value) exception 03.
//   - address, offsets, update time, LED, LED mode and automatic sending take effect at once;
//     baud code, parity and stop bits are stored and take effect at the next restart or
//     power-up. Reads return the stored values.
//   - restart (kRestartGuard to kRegRestart): the echo goes out, then the module restarts.
//   - line reset (kResetGuard to kRegResetLine): accepted less than kResetWindowMs after
//     power-up or restart; the echo goes out at the old settings, then 9600 8N1 and address 1
//     are in force at once. Later it is refused with exception 04.
//   - automatic sending (on and interval > 0 s): an unsolicited frame every interval, see
//     AutoSendFrame().
#ifndef TVM_SIM_MODULE_MODEL_H
#define TVM_SIM_MODULE_MODEL_H

#include "clock.h"
#include "frame_codec.h"
#include "line_settings.h"
#include "module_defaults.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <random>

namespace tvm::sim {

struct SensorConfig {
    std::int16_t temperature = kStartTemperature;  // raw reading at power-up, tenths
    std::int16_t humidity = kStartHumidity;        // raw reading at power-up, tenths
    bool drift = true;                             // false: readings stay where they start
    std::uint32_t seed = 1;                        // drift random walk
    bool fault = false;                            // readings are kSensorError
};

// What the module does once its reply (if any) has left it.
enum class AfterReply { kNone, kRestart, kLineReset };

struct Outcome {
    std::optional<ByteBuffer> reply;  // nullopt: the module stays silent
    AfterReply after = AfterReply::kNone;
};

class ModuleModel : public QObject {
    Q_OBJECT
public:
    // clock must outlive the model. The model is powered up on construction.
    ModuleModel(Clock& clock, const ModuleSettings& settings, const SensorConfig& sensor,
                QObject* parent = nullptr);

    // True when the module would act on the frame: a good CRC, at least 4 bytes, addressed
    // to the module or to station 0.
    bool Accepts(const ByteBuffer& frame) const;
    // A complete frame, CRC included.
    Outcome Handle(const ByteBuffer& frame);
    // Carries out what an outcome asks for after its reply.
    void Complete(const Outcome& outcome);

    // Power-up and restart: the stored line settings come into force, the reset window opens
    // and automatic sending starts its interval afresh.
    void PowerUp();
    // 9600 8N1, address 1, in force at once.
    void ApplyLineReset();

    // Register access as the bus sees it. nullopt: the register cannot be read.
    std::optional<std::uint16_t> ReadRegister(std::uint16_t reg);
    // 0 on success, else the Modbus exception code. after is set for the restart and reset.
    std::uint8_t WriteRegister(std::uint16_t reg, std::uint16_t value, AfterReply* after);

    const ModuleSettings& Settings() const { return settings_; }
    LineSettings ActiveLine() const { return active_; }
    bool ResetWindowOpen();

    void SetSensorFault(bool on) { sensor_.fault = on; }
    bool SensorFault() const { return sensor_.fault; }
    // Live readings as register 0x0000 / 0x000B give them: offset applied, or kSensorError.
    std::int16_t Temperature();
    std::int16_t Humidity();

    // The unsolicited frame of automatic sending, from the module's own address.
    // Protocol 0 ("协议1"): a function-03 style frame carrying two registers, temperature
    //   then humidity: addr 03 04 TH TL HH HL CRC-lo CRC-hi.
    // Protocol 1 ("协议2"): ASCII text "T=23.5,H=56.2\r\n" (one decimal, sign when negative,
    //   "Err" for a faulty sensor).
    ByteBuffer AutoSendFrame();

    // An exception reply: station, function | 0x80, code, CRC.
    static ByteBuffer ExceptionReply(std::uint8_t station, std::uint8_t function,
                                     std::uint8_t code);

signals:
    void Unsolicited(const tvm::ByteBuffer& frame);
    // A stored setting changed (for the state file).
    void SettingsChanged();

private:
    void Measure();
    void StepWalk(std::int16_t& value, std::int16_t start, int span, int lo, int hi);
    void ConfigureAutoSend();
    Outcome ReadHolding(const device::Request& request);
    Outcome WriteSingle(const device::Request& request);
    // A write to a command register that carried its guard value.
    std::uint8_t Command(std::uint16_t reg, AfterReply* after);

    Clock& clock_;
    ModuleSettings settings_;
    SensorConfig sensor_;
    LineSettings active_;
    std::int16_t rawTemperature_;
    std::int16_t rawHumidity_;
    std::uint32_t lastMeasure_ = 0;
    std::uint32_t powerUpTick_ = 0;
    bool windowOpen_ = false;
    std::mt19937 rng_;
    GuiTimer autoTimer_;
    GuiTimer windowTimer_;
};

}  // namespace tvm::sim

#endif  // TVM_SIM_MODULE_MODEL_H
