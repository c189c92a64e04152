#include "state_file.h"

#include "safe_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace tvm::sim {
namespace {

const device::RegisterSpec& SpecOf(const StoredSetting& stored) {
    return *device::FindRegister(stored.reg);
}

QLatin1String KeyOf(const StoredSetting& stored) {
    return QLatin1String(stored.key.data(), stored.key.size());
}

// The stored value as the file writes it: signed for a signed register.
int ValueOf(const StoredSetting& stored, const ModuleSettings& settings) {
    const std::uint16_t raw = stored.Get(settings);
    return SpecOf(stored).isSigned ? static_cast<std::int16_t>(raw) : raw;
}

// The register value of a number in the file; nullopt when the module could not hold it: a
// fraction, outside the register's 16 bits, or (for a register written over the bus)
// outside its write range. The random identifier, set by the module itself, takes any value.
std::optional<std::uint16_t> RawOf(const StoredSetting& stored, double value) {
    const device::RegisterSpec& spec = SpecOf(stored);
    const double lo = spec.isSigned ? -32768.0 : 0.0;
    const double hi = spec.isSigned ? 32767.0 : 65535.0;
    if (!(value >= lo && value <= hi) || value != std::floor(value)) {
        return std::nullopt;
    }
    const auto raw = static_cast<std::uint16_t>(static_cast<std::int32_t>(value));
    if (spec.access == device::Access::ReadWrite && !device::Accepts(spec, raw)) {
        return std::nullopt;
    }
    return raw;
}

// What RawOf takes: "a whole number from 1 to 247", "one of 0, 1, 2".
QString Allowed(const StoredSetting& stored) {
    const device::RegisterSpec& spec = SpecOf(stored);
    if (spec.access != device::Access::ReadWrite) {
        return QStringLiteral("a whole number from 0 to 65535");
    }
    if (spec.scale == device::Scale::Choice) {
        QStringList codes;
        for (const device::Choice& choice : spec.choices) {
            codes << QString::number(choice.code);
        }
        return QStringLiteral("one of %1").arg(codes.join(QStringLiteral(", ")));
    }
    return QStringLiteral("a whole number from %1 to %2").arg(spec.min).arg(spec.max);
}

}  // namespace

bool ValidSettings(const ModuleSettings& settings, QString* error) {
    for (const StoredSetting& stored : kStoredSettings) {
        const int v = ValueOf(stored, settings);
        if (!RawOf(stored, v)) {
            *error = QStringLiteral("%1 = %2: it must be %3")
                         .arg(KeyOf(stored))
                         .arg(v)
                         .arg(Allowed(stored));
            return false;
        }
    }
    return true;
}

namespace {

// One module's settings from its object in the file; where names the object in messages.
std::optional<ModuleSettings> SettingsOf(const QJsonObject& obj, const QString& where,
                                         QString* error) {
    ModuleSettings settings = kFactorySettings;
    for (const StoredSetting& stored : kStoredSettings) {
        const QJsonValue value = obj.value(KeyOf(stored));
        if (value.isUndefined()) {
            continue;
        }
        const auto raw = value.isDouble() ? RawOf(stored, value.toDouble()) : std::nullopt;
        if (!raw) {
            *error =
                QStringLiteral("%1: \"%2\" must be %3").arg(where, KeyOf(stored), Allowed(stored));
            return std::nullopt;
        }
        stored.Set(settings, *raw);
    }
    return settings;
}

QJsonObject ObjectOf(const ModuleSettings& settings) {
    QJsonObject obj;
    for (const StoredSetting& stored : kStoredSettings) {
        obj.insert(KeyOf(stored), ValueOf(stored, settings));
    }
    return obj;
}

}  // namespace

std::optional<std::vector<ModuleSettings>> LoadStates(const QString& path, std::size_t count,
                                                      QString* error) {
    const files::ReadResult read = files::ReadSmallFile(path, files::Links::Refuse);
    if (read.missing) {
        return std::vector<ModuleSettings>(count, kFactorySettings);
    }
    if (!read.bytes) {
        *error = QStringLiteral("%1: %2").arg(path, read.error);
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(*read.bytes, &parseError);
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: not a JSON object (%2)").arg(path, parseError.errorString());
        return std::nullopt;
    }
    const QJsonObject obj = doc.object();
    std::vector<ModuleSettings> all;
    if (!obj.contains(QLatin1String("modules"))) {
        const auto one = SettingsOf(obj, path, error);
        if (!one) {
            return std::nullopt;
        }
        all.push_back(*one);
    } else {
        const QJsonValue modules = obj.value(QLatin1String("modules"));
        if (!modules.isArray()) {
            *error = QStringLiteral("%1: \"modules\" must be a list of modules").arg(path);
            return std::nullopt;
        }
        const QJsonArray list = modules.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString where = QStringLiteral("%1: module %2").arg(path).arg(i + 1);
            if (!list.at(i).isObject()) {
                *error = where + QStringLiteral(": not a JSON object");
                return std::nullopt;
            }
            const auto one = SettingsOf(list.at(i).toObject(), where, error);
            if (!one) {
                return std::nullopt;
            }
            all.push_back(*one);
        }
    }
    if (all.size() != count) {
        *error = QStringLiteral(
                     "%1 holds %2 module(s), the command line names %3: give the "
                     "same stations, or another --state file")
                     .arg(path)
                     .arg(all.size())
                     .arg(count);
        return std::nullopt;
    }
    return all;
}

std::optional<ModuleSettings> LoadState(const QString& path, QString* error) {
    auto all = LoadStates(path, 1, error);
    if (!all) {
        return std::nullopt;
    }
    return all->front();
}

bool SaveStates(const QString& path, const std::vector<ModuleSettings>& modules, QString* error) {
    QJsonObject obj;
    if (modules.size() == 1) {
        obj = ObjectOf(modules.front());
    } else {
        QJsonArray list;
        for (const ModuleSettings& settings : modules) {
            list.append(ObjectOf(settings));
        }
        obj.insert(QLatin1String("modules"), list);
    }
    const QString why = files::WriteWhole(path, QJsonDocument(obj).toJson(QJsonDocument::Indented),
                                          files::Links::Refuse);
    if (!why.isEmpty()) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

bool SaveState(const QString& path, const ModuleSettings& settings, QString* error) {
    return SaveStates(path, {settings}, error);
}

}  // namespace tvm::sim
