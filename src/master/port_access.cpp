#include "port_access.h"

#include "number_list.h"

#include "open_failure.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace tvm::master {
namespace {

std::optional<int> PortNumber(QString text) {
    text = text.trimmed();
    static const QRegularExpression kCom(QStringLiteral("^(?:[Cc][Oo][Mm])?([1-9][0-9]{0,3})$"));
    const QRegularExpressionMatch m = kCom.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    return m.captured(1).toInt();
}

// A serial library whose only port, number 1, is the device at path; its map directory is
// dir (empty, so that no COM<n> entry of some other directory takes the number).
std::unique_ptr<QtPComm> SingleDevice(const QString& path, const QTemporaryDir& dir) {
    auto scanner = [path] {
        return std::vector<PortMap::Device>{{QFileInfo(path).fileName(), path, {}}};
    };
    return std::make_unique<QtPComm>(
        std::make_unique<PortMap>(dir.path(), true, std::move(scanner)));
}

}  // namespace

std::optional<PortChoice> ParsePort(const QString& text) {
    if (net::IsNetworkPort(text)) {
        const auto endpoint = net::ParseEndpoint(text);
        if (!endpoint) {
            return std::nullopt;
        }
        PortChoice choice;
        choice.network = endpoint;
        return choice;
    }
    if (text.contains(QLatin1Char('/'))) {
        return PortChoice{0, text, std::nullopt};
    }
    if (const auto n = PortNumber(text)) {
        return PortChoice{*n, {}, std::nullopt};
    }
    return std::nullopt;
}

QString PortLabel(const PortChoice& choice) {
    if (choice.network) {
        return choice.network->Url();
    }
    return choice.number > 0 ? QStringLiteral("COM%1").arg(choice.number) : choice.path;
}

PortAccess::PortAccess(const PortChoice& choice) : label_(PortLabel(choice)) {
    if (choice.network) {
        number_ = 1;
        network_ = std::make_unique<net::NetPComm>(*choice.network, number_);
        return;
    }
    if (choice.number > 0) {
        pcomm_ = std::make_unique<QtPComm>();
        number_ = choice.number;
        return;
    }
    // A map of its own that knows only this device, as port 1.
    emptyDir_ = std::make_unique<QTemporaryDir>();
    pcomm_ = SingleDevice(choice.path, *emptyDir_);
    number_ = 1;
}

PComm& PortAccess::Pcomm() {
    if (network_) {
        return *network_;
    }
    return *pcomm_;
}

OpenDiagnosis DiagnoseOpenFailure(PComm& pcomm, int n, const QString& label) {
    if (auto* serial = dynamic_cast<QtPComm*>(&pcomm)) {
        return DiagnoseOpenFailure(*serial, n, label);
    }
    if (auto* network = dynamic_cast<net::NetPComm*>(&pcomm)) {
        return {OpenProblem::Refused,
                (label + QStringLiteral(": ") + network->FailureText()).toStdString()};
    }
    return {
        OpenProblem::Refused,
        (label + QStringLiteral(": ") + OpenFailureText(pcomm.LastOpenFailure(n))).toStdString()};
}

OpenDiagnosis DiagnoseOpenFailure(QtPComm& pcomm, int n, const QString& label) {
    const QString path = pcomm.Ports().DevicePath(n);
    if (path.isEmpty()) {
        QStringList known;
        for (const auto& [number, device] : pcomm.Ports().Ports()) {
            known << QStringLiteral("COM%1").arg(number);
        }
        const QString list =
            known.isEmpty() ? QStringLiteral("none") : known.join(QStringLiteral(", "));
        return {OpenProblem::NoSuchPort,
                QStringLiteral("%1: no such port (ports now: %2; tvm84h ports lists them)")
                    .arg(label, list)
                    .toStdString()};
    }
    const OpenFailureReason why = pcomm.LastOpenFailure(n);
    const QString device = why.device.isEmpty() ? path : why.device;
    const QString where = device == label ? label : QStringLiteral("%1 (%2)").arg(label, device);
    const QString text = where + QStringLiteral(": ") + OpenFailureText(why);
    const auto diagnosis = [](OpenProblem problem, const QString& message) {
        return OpenDiagnosis{problem, message.toStdString()};
    };
    switch (why.kind) {
        case OpenFailure::kNoDevice:
            return diagnosis(OpenProblem::DeviceMissing,
                             text + QStringLiteral("; plug the adapter in, or check the name"));
        case OpenFailure::kInUse:
            if (!why.staleLock.isEmpty()) {
                return diagnosis(OpenProblem::Busy, text);  // the text says what to do
            }
            return diagnosis(OpenProblem::Busy,
                             text + QStringLiteral("; close it there (a terminal program, the "
                                                   "console window, another tvm84h) and try "
                                                   "again"));
        case OpenFailure::kPermission:
            return diagnosis(
                OpenProblem::PermissionDenied,
                text + QStringLiteral(" (sudo usermod -aG %1 $USER)").arg(GroupToJoin(why)));
        case OpenFailure::kRateRefused:
            return diagnosis(OpenProblem::Refused, text + QStringLiteral(" (--baud)"));
        case OpenFailure::kFailed:
        case OpenFailure::kNone:
            break;
    }
    return diagnosis(OpenProblem::Refused, text);
}

std::optional<std::vector<int>> ParsePortList(const QString& text) {
    const auto list = device::ParseNumberList(text.toStdString(), 1, 9999, "COM");
    if (!list) {
        return std::nullopt;
    }
    return std::vector<int>(list->values.begin(), list->values.end());
}

}  // namespace tvm::master
