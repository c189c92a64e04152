#include "module_model.h"

#include <algorithm>
#include <string>

namespace tvm::sim {
namespace {

namespace dev = tvm::device;

constexpr std::uint32_t kMaxCatchUpSteps = 10000;

void AppendCrc(ByteBuffer& frame) {
    const std::uint16_t crc = codec::Crc16Modbus(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

void AppendWord(ByteBuffer& frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t WordAt(const ByteBuffer& frame, std::size_t pos) {
    return static_cast<std::uint16_t>((frame[pos] << 8) | frame[pos + 1]);
}

bool InRange(std::uint16_t value, std::uint16_t lo, std::uint16_t hi) {
    return value >= lo && value <= hi;
}

std::string Tenths(std::int16_t v) {
    if (v == dev::kSensorError) {
        return "Err";
    }
    const int magnitude = v < 0 ? -v : v;
    return (v < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." +
           std::to_string(magnitude % 10);
}

}  // namespace

ModuleModel::ModuleModel(Clock& clock, const ModuleSettings& settings, const SensorConfig& sensor,
                         QObject* parent)
    : QObject(parent),
      clock_(clock),
      settings_(settings),
      sensor_(sensor),
      rawTemperature_(sensor.temperature),
      rawHumidity_(sensor.humidity),
      rng_(sensor.seed),
      autoTimer_(clock, this),
      windowTimer_(clock, this) {
    connect(&autoTimer_, &GuiTimer::Tick, this, [this] { emit Unsolicited(AutoSendFrame()); });
    connect(&windowTimer_, &GuiTimer::Tick, this, [this] {
        windowTimer_.Stop();
        windowOpen_ = false;
    });
    lastMeasure_ = clock_.GetTickCount();
    PowerUp();
}

void ModuleModel::PowerUp() {
    // Stored codes are validated on every write and on loading, so this always succeeds; a
    // bad code keeps the settings in force.
    if (const auto line =
            FromModuleCodes(settings_.baudCode, settings_.parity, settings_.stopBits)) {
        active_ = *line;
    }
    powerUpTick_ = clock_.GetTickCount();
    windowOpen_ = true;
    windowTimer_.SetInterval(dev::kResetWindowMs);
    windowTimer_.Start();
    ConfigureAutoSend();
}

void ModuleModel::ApplyLineReset() {
    settings_.baudCode = dev::kResetBaudCode;
    settings_.parity = dev::kResetParity;
    settings_.stopBits = dev::kResetStopBits;
    settings_.address = dev::kResetAddress;
    if (const auto line =
            FromModuleCodes(settings_.baudCode, settings_.parity, settings_.stopBits)) {
        active_ = *line;
    }
    emit SettingsChanged();
}

bool ModuleModel::ResetWindowOpen() {
    const std::uint32_t elapsed = clock_.GetTickCount() - powerUpTick_;
    return windowOpen_ && elapsed < static_cast<std::uint32_t>(dev::kResetWindowMs);
}

void ModuleModel::ConfigureAutoSend() {
    if (settings_.autoSend == 1 && settings_.autoSendInterval > 0) {
        autoTimer_.SetInterval(static_cast<int>(settings_.autoSendInterval) * 1000);
        autoTimer_.Start();
    } else {
        autoTimer_.Stop();
    }
}

void ModuleModel::StepWalk(std::int16_t& value, std::int16_t start, int span, int lo, int hi) {
    // One step of a bounded random walk: a third of the time no change, otherwise one tenth
    // up or down, pulled back towards the start the further the value has wandered.
    std::uniform_int_distribution<int> still(0, 2);
    if (still(rng_) == 0) {
        return;
    }
    std::uniform_int_distribution<int> pull(-span, span);
    const int distance = value - start;
    const int next = value + (pull(rng_) >= distance ? 1 : -1);
    value = static_cast<std::int16_t>(
        std::clamp(next, std::max(start - span, lo), std::min(start + span, hi)));
}

void ModuleModel::Measure() {
    const std::uint32_t now = clock_.GetTickCount();
    const std::uint32_t period =
        static_cast<std::uint32_t>(std::max<int>(settings_.updateTime, 1)) * 1000U;
    const std::uint32_t steps = (now - lastMeasure_) / period;
    if (steps == 0) {
        return;
    }
    if (sensor_.drift) {
        const std::uint32_t n = std::min(steps, kMaxCatchUpSteps);
        for (std::uint32_t i = 0; i < n; ++i) {
            StepWalk(rawTemperature_, sensor_.temperature, kTemperatureDriftSpan, -400, 1250);
            StepWalk(rawHumidity_, sensor_.humidity, kHumidityDriftSpan, 0, 1000);
        }
    }
    lastMeasure_ = steps > kMaxCatchUpSteps ? now : lastMeasure_ + steps * period;
}

std::int16_t ModuleModel::Temperature() {
    if (sensor_.fault) {
        return dev::kSensorError;
    }
    Measure();
    return static_cast<std::int16_t>(rawTemperature_ + settings_.tempOffset);
}

std::int16_t ModuleModel::Humidity() {
    if (sensor_.fault) {
        return dev::kSensorError;
    }
    Measure();
    return static_cast<std::int16_t>(rawHumidity_ + settings_.humOffset);
}

std::optional<std::uint16_t> ModuleModel::ReadRegister(std::uint16_t reg) {
    switch (reg) {
        case dev::kRegTemperature:
            return static_cast<std::uint16_t>(Temperature());
        case dev::kRegAddress:
            return settings_.address;
        case dev::kRegUpdateTime:
            return settings_.updateTime;
        case dev::kRegBaudCode:
            return settings_.baudCode;
        case dev::kRegTempOffset:
            return static_cast<std::uint16_t>(settings_.tempOffset);
        case dev::kRegHumOffset:
            return static_cast<std::uint16_t>(settings_.humOffset);
        case dev::kRegLed:
            return settings_.led;
        case dev::kRegLedMode:
            return settings_.ledMode;
        case dev::kRegStopBits:
            return settings_.stopBits;
        case dev::kRegParity:
            return settings_.parity;
        case dev::kRegHumidity:
            return static_cast<std::uint16_t>(Humidity());
        case dev::kRegAutoSend:
            return settings_.autoSend;
        case dev::kRegAutoSendInterval:
            return settings_.autoSendInterval;
        case dev::kRegAutoSendProtocol:
            return settings_.autoSendProtocol;
        case dev::kRegRandomId:
            return settings_.randomId;
        case kRegSimSensorFault:
            return sensor_.fault ? 1 : 0;
        default:
            return std::nullopt;
    }
}

std::uint8_t ModuleModel::WriteRegister(std::uint16_t reg, std::uint16_t value, AfterReply* after) {
    const auto signedValue = static_cast<std::int16_t>(value);
    auto store = [this, value](std::uint16_t& field, std::uint16_t lo, std::uint16_t hi) {
        if (!InRange(value, lo, hi)) {
            return kExIllegalValue;
        }
        field = value;
        emit SettingsChanged();
        return std::uint8_t{0};
    };
    auto storeOffset = [this, signedValue](std::int16_t& field) {
        if (signedValue < kMinOffset || signedValue > kMaxOffset) {
            return kExIllegalValue;
        }
        field = signedValue;
        emit SettingsChanged();
        return std::uint8_t{0};
    };
    switch (reg) {
        case dev::kRegAddress:
            return store(settings_.address, kMinAddress, kMaxAddress);
        case dev::kRegUpdateTime:
            return store(settings_.updateTime, 1, 0xFFFF);
        case dev::kRegBaudCode:
            if (!FromModuleCodes(value, 0, 0)) {
                return kExIllegalValue;
            }
            return store(settings_.baudCode, 0, 0xFFFF);
        case dev::kRegTempOffset:
            return storeOffset(settings_.tempOffset);
        case dev::kRegHumOffset:
            return storeOffset(settings_.humOffset);
        case dev::kRegLed:
            return store(settings_.led, 0, 1);
        case dev::kRegLedMode:
            return store(settings_.ledMode, 0, 2);
        case dev::kRegStopBits:
            return store(settings_.stopBits, 0, 1);
        case dev::kRegParity:
            return store(settings_.parity, 0, 2);
        case dev::kRegAutoSend:
        case dev::kRegAutoSendInterval: {
            const std::uint8_t ex = reg == dev::kRegAutoSend
                                        ? store(settings_.autoSend, 0, 1)
                                        : store(settings_.autoSendInterval, 0, 0xFFFF);
            if (ex == 0) {
                ConfigureAutoSend();
            }
            return ex;
        }
        case dev::kRegAutoSendProtocol:
            return store(settings_.autoSendProtocol, 0, 1);
        case dev::kRegRestart:
            if (value != dev::kRestartGuard) {
                return kExIllegalValue;
            }
            *after = AfterReply::kRestart;
            return 0;
        case dev::kRegResetLine:
            if (value != dev::kResetGuard) {
                return kExIllegalValue;
            }
            if (!ResetWindowOpen()) {
                return kExDeviceFailure;
            }
            *after = AfterReply::kLineReset;
            return 0;
        case kRegSimSensorFault:
            if (value > 1) {
                return kExIllegalValue;
            }
            sensor_.fault = value == 1;
            return 0;
        default:
            // Read-only registers and registers that do not exist.
            return kExIllegalAddress;
    }
}

ByteBuffer ModuleModel::ExceptionReply(std::uint8_t station, std::uint8_t function,
                                       std::uint8_t code) {
    ByteBuffer reply{station, static_cast<std::uint8_t>(function | 0x80), code};
    AppendCrc(reply);
    return reply;
}

Outcome ModuleModel::ReadHolding(const ByteBuffer& frame) {
    const std::uint8_t station = frame[0];
    if (frame.size() != 8) {
        return {ExceptionReply(station, dev::kFuncRead, kExIllegalValue)};
    }
    const std::uint16_t start = WordAt(frame, 2);
    const std::uint16_t quantity = WordAt(frame, 4);
    if (quantity < 1 || quantity > kMaxReadQuantity) {
        return {ExceptionReply(station, dev::kFuncRead, kExIllegalValue)};
    }
    if (std::uint32_t{start} + quantity > 0x10000U) {
        return {ExceptionReply(station, dev::kFuncRead, kExIllegalAddress)};
    }
    ByteBuffer reply{station, dev::kFuncRead, static_cast<std::uint8_t>(quantity * 2)};
    for (std::uint32_t i = 0; i < quantity; ++i) {
        const auto value = ReadRegister(static_cast<std::uint16_t>(start + i));
        if (!value) {
            return {ExceptionReply(station, dev::kFuncRead, kExIllegalAddress)};
        }
        AppendWord(reply, *value);
    }
    AppendCrc(reply);
    return {reply};
}

Outcome ModuleModel::WriteSingle(const ByteBuffer& frame) {
    const std::uint8_t station = frame[0];
    if (frame.size() != 8) {
        return {ExceptionReply(station, dev::kFuncWrite, kExIllegalValue)};
    }
    Outcome outcome;
    const std::uint8_t ex = WriteRegister(WordAt(frame, 2), WordAt(frame, 4), &outcome.after);
    if (ex != 0) {
        return {ExceptionReply(station, dev::kFuncWrite, ex)};
    }
    outcome.reply = frame;  // the echo of the request
    return outcome;
}

bool ModuleModel::Accepts(const ByteBuffer& frame) const {
    return frame.size() >= 4 && frame.size() <= 256 &&
           codec::CheckCRC(frame, static_cast<std::int16_t>(frame.size())) &&
           (frame[0] == 0 || frame[0] == settings_.address);
}

Outcome ModuleModel::Handle(const ByteBuffer& frame) {
    if (!Accepts(frame)) {
        return {};
    }
    const std::uint8_t station = frame[0];
    switch (frame[1]) {
        case dev::kFuncRead:
            return ReadHolding(frame);
        case dev::kFuncWrite:
            return WriteSingle(frame);
        default:
            return {ExceptionReply(station, frame[1], kExIllegalFunction)};
    }
}

void ModuleModel::Complete(const Outcome& outcome) {
    switch (outcome.after) {
        case AfterReply::kRestart:
            PowerUp();
            break;
        case AfterReply::kLineReset:
            ApplyLineReset();
            break;
        case AfterReply::kNone:
            break;
    }
}

ByteBuffer ModuleModel::AutoSendFrame() {
    const std::int16_t t = Temperature();
    const std::int16_t h = Humidity();
    if (settings_.autoSendProtocol == 1) {
        const std::string text = "T=" + Tenths(t) + ",H=" + Tenths(h) + "\r\n";
        return ByteBuffer(text.begin(), text.end());
    }
    ByteBuffer frame{static_cast<std::uint8_t>(settings_.address & 0xFF), dev::kFuncRead, 4};
    AppendWord(frame, static_cast<std::uint16_t>(t));
    AppendWord(frame, static_cast<std::uint16_t>(h));
    AppendCrc(frame);
    return frame;
}

}  // namespace tvm::sim
