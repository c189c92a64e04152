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
            if (!why.staleLock.isEmpty()) {
                return QStringLiteral(
                           "held by the lock file %1, which a program that has ended left "
                           "behind (process %2, user %3); it is not in use: remove the file "
                           "(sudo rm %1) and try again")
                    .arg(why.staleLock)
                    .arg(why.stalePid)
                    .arg(why.staleOwner.isEmpty() ? QStringLiteral("unknown") : why.staleOwner);
            }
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
