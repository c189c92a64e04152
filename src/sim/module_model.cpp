#include "module_model.h"

#include "values.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tvm::sim {
namespace {

namespace dev = tvm::device;

constexpr std::uint32_t kMaxCatchUpSteps = 10000;

std::string Tenths(std::int16_t v) {
    if (v == dev::kSensorError) {
        return std::string(dev::kSensorErrorText);
    }
    const int magnitude = v < 0 ? -v : v;
    std::string text = v < 0 ? "-" : "";
    text += std::to_string(magnitude / 10);
    text += '.';
    text += std::to_string(magnitude % 10);
    return text;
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
            StepWalk(rawTemperature_, sensor_.temperature, kTemperatureDriftSpan, kMinTemperature,
                     kMaxTemperature);
            StepWalk(rawHumidity_, sensor_.humidity, kHumidityDriftSpan, kMinHumidity,
                     kMaxHumidity);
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
    const dev::RegisterSpec* spec = FindSimRegister(reg);
    if (spec == nullptr || spec->access == dev::Access::Command) {
        return std::nullopt;
    }
    if (reg == kRegSimSensorFault) {
        return sensor_.fault ? 1 : 0;
    }
    if (spec->measured) {
        return static_cast<std::uint16_t>(reg == dev::kRegTemperature ? Temperature() : Humidity());
    }
    if (const StoredSetting* stored = FindStoredSetting(reg)) {
        return stored->Get(settings_);
    }
    return std::nullopt;
}

std::uint8_t ModuleModel::WriteRegister(std::uint16_t reg, std::uint16_t value, AfterReply* after) {
    const dev::RegisterSpec* spec = FindSimRegister(reg);
    if (spec == nullptr || spec->access == dev::Access::Read) {
        return kExIllegalAddress;
    }
    if (!dev::Accepts(*spec, value)) {
        return kExIllegalValue;
    }
    if (spec->access == dev::Access::Command) {
        return Command(reg, after);
    }
    if (reg == kRegSimSensorFault) {
        sensor_.fault = value == 1;
        return 0;
    }
    const StoredSetting* stored = FindStoredSetting(reg);
    if (stored == nullptr) {
        return kExIllegalAddress;
    }
    stored->Set(settings_, value);
    emit SettingsChanged();
    if (reg == dev::kRegAutoSend || reg == dev::kRegAutoSendInterval) {
        ConfigureAutoSend();
    }
    return 0;
}

std::uint8_t ModuleModel::Command(std::uint16_t reg, AfterReply* after) {
    switch (reg) {
        case dev::kRegRestart:
            *after = AfterReply::kRestart;
            return 0;
        case dev::kRegResetLine:
            if (!ResetWindowOpen()) {
                return kExDeviceFailure;
            }
            *after = AfterReply::kLineReset;
            return 0;
        default:
            return kExIllegalAddress;
    }
}

ByteBuffer ModuleModel::ExceptionReply(std::uint8_t station, std::uint8_t function,
                                       std::uint8_t code) {
    return dev::ExceptionReply(station, function, code);
}

Outcome ModuleModel::ReadHolding(const dev::Request& request) {
    const std::uint16_t start = request.reg;
    const std::uint16_t quantity = request.value;
    if (quantity < 1 || quantity > kMaxReadQuantity) {
        return {ExceptionReply(request.station, dev::kFuncRead, kExIllegalValue)};
    }
    if (std::uint32_t{start} + quantity > 0x10000U) {
        return {ExceptionReply(request.station, dev::kFuncRead, kExIllegalAddress)};
    }
    std::vector<std::uint16_t> values;
    for (std::uint32_t i = 0; i < quantity; ++i) {
        const auto value = ReadRegister(static_cast<std::uint16_t>(start + i));
        if (!value) {
            return {ExceptionReply(request.station, dev::kFuncRead, kExIllegalAddress)};
        }
        values.push_back(*value);
    }
    return {dev::ReadReply(request.station, values)};
}

Outcome ModuleModel::WriteSingle(const dev::Request& request) {
    Outcome outcome;
    const std::uint8_t ex = WriteRegister(request.reg, request.value, &outcome.after);
    if (ex != 0) {
        return {ExceptionReply(request.station, dev::kFuncWrite, ex)};
    }
    outcome.reply = dev::EncodeRequest(request);  // the echo of the request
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
    const auto request = dev::DecodeRequest(frame);
    if (!request) {
        // The CRC holds: a function 03 or 06 frame that does not decode has the wrong length.
        const bool known = frame[1] == dev::kFuncRead || frame[1] == dev::kFuncWrite;
        return {ExceptionReply(frame[0], frame[1], known ? kExIllegalValue : kExIllegalFunction)};
    }
    return request->function == dev::Function::ReadHolding ? ReadHolding(*request)
                                                           : WriteSingle(*request);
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
    const std::array<std::uint16_t, 2> values{static_cast<std::uint16_t>(t),
                                              static_cast<std::uint16_t>(h)};
    return dev::ReadReply(static_cast<std::uint8_t>(settings_.address & 0xFF), values);
}

}  // namespace tvm::sim
