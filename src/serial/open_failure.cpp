#include "open_failure.h"

namespace tvm {

QString PortLabel(int port, const QString& device) {
    const QString com = QStringLiteral("COM%1").arg(port);
    return device.isEmpty() ? com : com + QStringLiteral(" (") + device + QLatin1Char(')');
}

QString GroupToJoin(const OpenFailureReason& why) {
    return why.group.isEmpty() || why.group == QLatin1String("root") ? QStringLiteral("dialout")
                                                                     : why.group;
}

QString OpenFailureText(const OpenFailureReason& why) {
    switch (why.kind) {
        case OpenFailure::kNoDevice:
            return QStringLiteral("no such device");
        case OpenFailure::kInUse:
            return QStringLiteral("in use by another program");
        case OpenFailure::kPermission:
            return QString::fromUtf8(
                       "permission denied \u2014 add your user to the group %1 and "
                       "log in again")
                .arg(GroupToJoin(why));
        case OpenFailure::kRateRefused:
            return QString::fromUtf8("the device refuses %1 baud \u2014 choose another baud rate")
                .arg(why.rate);
        case OpenFailure::kFailed:
            return why.detail.isEmpty() ? QStringLiteral("cannot be opened")
                                        : QStringLiteral("cannot be opened: ") + why.detail;
        case OpenFailure::kNone:
            break;
    }
    return QStringLiteral("cannot be opened");
}

}  // namespace tvm
