#include "state_file.h"

#include "line_settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

namespace tvm::sim {
namespace {

using Member = std::variant<std::uint16_t ModuleSettings::*, std::int16_t ModuleSettings::*>;

struct Field {
    const char* key;
    Member member;
    int lo;
    int hi;

    int Get(const ModuleSettings& s) const {
        return std::visit([&s](auto m) { return static_cast<int>(s.*m); }, member);
    }
    void Set(ModuleSettings& s, int v) const {
        std::visit(
            [&s, v](auto m) { s.*m = static_cast<std::remove_reference_t<decltype(s.*m)>>(v); },
            member);
    }
};

const std::array<Field, 13> kFields{{
    {"address", &ModuleSettings::address, kMinAddress, kMaxAddress},
    {"updateTime", &ModuleSettings::updateTime, 1, 0xFFFF},
    {"baudCode", &ModuleSettings::baudCode, 0, 11},
    {"parity", &ModuleSettings::parity, 0, 2},
    {"stopBits", &ModuleSettings::stopBits, 0, 1},
    {"tempOffset", &ModuleSettings::tempOffset, kMinOffset, kMaxOffset},
    {"humOffset", &ModuleSettings::humOffset, kMinOffset, kMaxOffset},
    {"led", &ModuleSettings::led, 0, 1},
    {"ledMode", &ModuleSettings::ledMode, 0, 2},
    {"autoSend", &ModuleSettings::autoSend, 0, 1},
    {"autoSendInterval", &ModuleSettings::autoSendInterval, 0, 0xFFFF},
    {"autoSendProtocol", &ModuleSettings::autoSendProtocol, 0, 1},
    {"randomId", &ModuleSettings::randomId, 0, 0xFFFF},
}};

}  // namespace

bool ValidSettings(const ModuleSettings& settings, QString* error) {
    for (const Field& f : kFields) {
        const int v = f.Get(settings);
        if (v < f.lo || v > f.hi) {
            *error = QStringLiteral("%1 = %2 is outside %3..%4")
                         .arg(QLatin1String(f.key))
                         .arg(v)
                         .arg(f.lo)
                         .arg(f.hi);
            return false;
        }
    }
    if (!FromModuleCodes(settings.baudCode, settings.parity, settings.stopBits)) {
        *error = QStringLiteral("baudCode = %1 is not a rate the module supports")
                     .arg(settings.baudCode);
        return false;
    }
    return true;
}

std::optional<ModuleSettings> LoadState(const QString& path, QString* error) {
    QFile file(path);
    if (!file.exists()) {
        return kFactorySettings;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: not a JSON object (%2)").arg(path, parseError.errorString());
        return std::nullopt;
    }
    const QJsonObject obj = doc.object();
    ModuleSettings settings = kFactorySettings;
    for (const Field& f : kFields) {
        const QJsonValue value = obj.value(QLatin1String(f.key));
        if (value.isUndefined()) {
            continue;
        }
        const double d = value.toDouble(std::nan(""));
        if (!value.isDouble() || d != std::floor(d) || d < f.lo || d > f.hi) {
            *error = QStringLiteral("%1: \"%2\" must be a whole number from %3 to %4")
                         .arg(path, QLatin1String(f.key))
                         .arg(f.lo)
                         .arg(f.hi);
            return std::nullopt;
        }
        f.Set(settings, static_cast<int>(d));
    }
    QString why;
    if (!ValidSettings(settings, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    }
    return settings;
}

bool SaveState(const QString& path, const ModuleSettings& settings, QString* error) {
    QJsonObject obj;
    for (const Field& f : kFields) {
        obj.insert(QLatin1String(f.key), f.Get(settings));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    file.write(QJsonDocument(obj).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace tvm::sim
