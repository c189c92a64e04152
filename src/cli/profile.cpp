#include "profile.h"

#include "values.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>

namespace tvm::cli {
namespace {

int ApplyRank(const device::RegisterSpec& spec) {
    if (spec.address == device::kRegAddress) {
        return 2;
    }
    return spec.afterRestart ? 1 : 0;
}

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

}  // namespace

std::vector<const device::RegisterSpec*> ProfileFields() {
    std::vector<const device::RegisterSpec*> fields;
    for (const device::RegisterSpec& spec : device::Registers()) {
        if (spec.access == device::Access::ReadWrite) {
            fields.push_back(&spec);
        }
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const device::RegisterSpec* a, const device::RegisterSpec* b) {
                         return ApplyRank(*a) < ApplyRank(*b);
                     });
    return fields;
}

QByteArray EncodeProfile(const Profile& profile) {
    QJsonObject settings;
    for (const ProfileSetting& s : profile) {
        const QString text = QString::fromStdString(device::FormatValue(*s.spec, s.raw));
        const QString key =
            QString::fromUtf8(s.spec->name.data(), static_cast<qsizetype>(s.spec->name.size()));
        if (s.spec->scale == device::Scale::Choice) {
            settings.insert(key, text);
        } else {
            settings.insert(key, text.toDouble());
        }
    }
    QJsonObject root;
    root.insert(QStringLiteral("device"), QString::fromLatin1(kProfileDevice));
    root.insert(QStringLiteral("settings"), settings);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<Profile> DecodeProfile(const QByteArray& json, std::string* error) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError) {
        Fail(error, "not JSON: " + parse.errorString().toStdString() + " at byte " +
                        std::to_string(parse.offset));
        return std::nullopt;
    }
    if (!doc.isObject()) {
        Fail(error, "not a profile: the document is no JSON object");
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    const QJsonValue deviceName = root.value(QStringLiteral("device"));
    if (!deviceName.isUndefined() && deviceName.toString() != QLatin1String(kProfileDevice)) {
        Fail(error, "a profile for another device (\"device\" must be \"" +
                        std::string(kProfileDevice) + "\")");
        return std::nullopt;
    }
    // A row of "tvm84h read -f json" ({"station":17,"temperature":23.5,...,"status":"ok"}) is
    // a profile too: its writable fields are the settings; what the module only reports
    // (readings, its identifier) and the row's own station and status are passed over.
    const QJsonValue settingsValue = root.value(QStringLiteral("settings"));
    const bool readRow = settingsValue.isUndefined() && root.contains(QStringLiteral("station")) &&
                         root.contains(QStringLiteral("status"));
    if (!settingsValue.isObject() && !readRow) {
        Fail(error, "not a profile: no \"settings\" object (nor a row of tvm84h read -f json)");
        return std::nullopt;
    }
    const QJsonObject settings = readRow ? root : settingsValue.toObject();
    // Every field is judged, and every one that is wrong is told, in one run.
    std::vector<std::string> wrong;
    Profile profile;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const std::string name = it.key().toStdString();
        const std::string field = "field \"" + name + "\": ";
        if (readRow && (name == "station" || name == "status")) {
            continue;
        }
        const device::RegisterSpec* spec = device::FindRegister(name);
        if (spec == nullptr) {
            wrong.push_back(field + "no such setting");
            continue;
        }
        if (spec->access != device::Access::ReadWrite) {
            if (!readRow) {
                wrong.push_back(field + "cannot be written");
            }
            continue;
        }
        // As the tool prints it or as text: "baud": 9600 and "baud": "9600" alike.
        std::string text;
        if (it.value().isString()) {
            text = it.value().toString().toStdString();
        } else if (it.value().isDouble()) {
            text = QString::number(it.value().toDouble(), 'g', 17).toStdString();
        } else {
            wrong.push_back(field + "must be " +
                            (spec->scale == device::Scale::Choice ? "one of: " : "a number from ") +
                            device::DescribeRange(*spec));
            continue;
        }
        std::string why;
        const auto raw = device::ParseValue(*spec, text, &why);
        if (!raw) {
            wrong.push_back(field + why);
            continue;
        }
        profile.push_back({spec, *raw});
    }
    if (!wrong.empty()) {
        std::string all;
        for (const std::string& w : wrong) {
            all += (all.empty() ? "" : "; ") + w;
        }
        Fail(error, all);
        return std::nullopt;
    }
    if (profile.empty()) {
        Fail(error, "the profile holds no settings");
        return std::nullopt;
    }
    const std::vector<const device::RegisterSpec*> order = ProfileFields();
    const auto rank = [&](const ProfileSetting& s) {
        return std::find(order.begin(), order.end(), s.spec) - order.begin();
    };
    std::sort(profile.begin(), profile.end(),
              [&](const ProfileSetting& a, const ProfileSetting& b) { return rank(a) < rank(b); });
    return profile;
}

}  // namespace tvm::cli
