#include "sim_options.h"

#include "ccomm.h"
#include "device_protocol.h"

#include <QCommandLineParser>

#include <cmath>
#include <iterator>
#include <random>

namespace tvm::sim {
namespace {

const char* const kNotes = R"(
Without --device the simulator creates a pseudo-terminal and prints its path; with
--port-dir it also publishes it as DIR/COM<n> (the console's port directory, see
TVM84H_PORT_DIR), held through the lock file DIR/COM<n>.lock. The link is removed when
the simulator ends (also on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2); a link
left behind by a simulator that was killed is replaced, one that a running simulator
holds is refused. Output on stdout: "link: DIR/COM<n>" (with --port-dir), then
"ready: <device>".

Module behaviour:
  Registers 0x0000 temperature, 0x0001 address, 0x0002 update time, 0x0003 baud code,
  0x0004/0x0005 offsets, 0x0006 LED, 0x0007 LED mode, 0x0008 stop bits, 0x0009 parity,
  0x000B humidity, 0x000E auto-send, 0x000F interval, 0x0010 protocol, 0x0021 random ID,
  0x0025 restart (write 0x55AA), 0x0109 line reset (write 0xAA55 less than 2 s after
  power-up or restart; later: exception 04).
  Answers its own station and station 0; other stations and bad CRCs get nothing.
  Function 03 reads 1..125 consecutive registers, 06 writes one; other functions get
  exception 01, unknown or read-only registers 02, bad quantities or values 03.
  Baud code, parity and stop bits written through registers take effect after a restart;
  the line reset takes effect at once, after its echo.
  It answers only while the PC side's rate, parity and stop bits (seen on the
  pseudo-terminal) match its own; otherwise it is silent (or see --mismatch noise).
  Linux pseudo-terminals clear the parity-enable flag, so a parity counts as asked for
  when INPCK is set (libmodbus and the console set it with a parity). With --device
  nothing is judged (a mismatch garbles the real line by itself).
  Register 0x7F00 (simulator only): write 1 for a faulty sensor (temperature and humidity
  read -2048), 0 to heal it; same as --sensor-error.
  Automatic sending (0x000E = 1 and 0x000F > 0 s) sends every interval, from the module's
  address: protocol 1 (0x0010 = 0) a function-03 style frame with two registers,
  addr 03 04 T-hi T-lo H-hi H-lo CRC-lo CRC-hi; protocol 2 (0x0010 = 1) the ASCII line
  "T=23.5,H=56.2\r\n".
  Temperature and humidity drift slowly (a bounded random walk, one step per update time).
)";

bool ReadInt(const QCommandLineParser& p, const QString& name, long long lo, long long hi,
             long long* out, QString* error) {
    bool ok = false;
    const long long v = p.value(name).trimmed().toLongLong(&ok, 0);
    if (!ok || v < lo || v > hi) {
        *error = QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                     .arg(name)
                     .arg(lo)
                     .arg(hi)
                     .arg(p.value(name));
        return false;
    }
    *out = v;
    return true;
}

bool ReadTenths(const QCommandLineParser& p, const QString& name, double lo, double hi,
                std::int16_t* out, QString* error) {
    bool ok = false;
    const double v = p.value(name).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < lo || v > hi) {
        *error = QStringLiteral("--%1 wants a number from %2 to %3, not \"%4\"")
                     .arg(name)
                     .arg(lo)
                     .arg(hi)
                     .arg(p.value(name));
        return false;
    }
    *out = static_cast<std::int16_t>(std::lround(v * 10.0));
    return true;
}

}  // namespace

ParseResult ParseOptions(const QStringList& args) {
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Simulated TVM84-H temperature and humidity module (Modbus RTU slave)."));
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    p.addOption(help);
    auto add = [&p](const char* name, const char* text, const char* value = nullptr) {
        p.addOption(QCommandLineOption(QLatin1String(name), QString::fromUtf8(text),
                                       value != nullptr ? QLatin1String(value) : QString()));
    };
    add("port-dir", "Publish the pseudo-terminal as DIR/COM<n>.", "DIR");
    add("com", "Port number n of the link (1..100, the console's COM1 to COM100; default 1).", "N");
    add("device", "Serve this serial device (a real adapter) instead of a pseudo-terminal.",
        "PATH");
    add("state", "Load the settings from this JSON file and save every change to it.", "FILE");
    add("address", "Station address (1..247).", "N");
    add("baud", "Module baud rate (1200 ... 115200, not 43000).", "RATE");
    add("parity", "Module parity: none, odd, even.", "P");
    add("stop-bits", "Module stop bits: 1 or 2.", "N");
    add("random-id", "Random identifier (0..65535).", "N");
    add("auto-send", "Automatic sending every S seconds (0 = off).", "S");
    add("protocol", "Automatic sending protocol: 1 or 2.", "N");
    add("temperature", "Starting temperature in degC (-40 ... 125, default 23.5).", "C");
    add("humidity", "Starting relative humidity in % (0 ... 100, default 56.2).", "RH");
    add("no-drift", "Keep temperature and humidity constant.");
    add("seed", "Seed of the drift and noise bytes (default: random).", "N");
    add("sensor-error", "Start with a faulty sensor (readings -2048).");
    add("mismatch", "At wrong PC line settings: silent (default) or noise.", "MODE");
    add("reply-delay", "Fault: wait MS before each reply.", "MS");
    add("no-reply", "Fault: carry out requests but send no reply.");
    add("bad-crc", "Fault: send replies with a wrong CRC.");
    add("split", "Fault: send each reply in N parts.", "N");
    add("split-gap", "Fault: MS of silence between the parts (default 20).", "MS");
    add("noise-before", "Fault: N random bytes before each reply.", "N");
    add("exception", "Fault: refuse every request with this exception code (1..255).", "CODE");
    add("verbose", "Trace every frame on stderr.");

    ParseResult result;
    if (!p.parse(args)) {
        result.text = p.errorText();
        result.exitCode = 2;
        return result;
    }
    if (p.isSet(help)) {
        result.text = p.helpText() + QString::fromUtf8(kNotes);
        return result;
    }
    if (!p.positionalArguments().isEmpty()) {
        result.text = QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments()[0]);
        result.exitCode = 2;
        return result;
    }

    SimOptions o;
    QString error;
    long long v = 0;
    auto fail = [&result, &error] {
        result.text = error;
        result.exitCode = 2;
        return result;
    };
    auto u16 = [](long long x) { return static_cast<std::uint16_t>(x); };

    o.portDir = p.value(QStringLiteral("port-dir"));
    o.device = p.value(QStringLiteral("device"));
    o.stateFile = p.value(QStringLiteral("state"));
    if (!o.device.isEmpty() && !o.portDir.isEmpty()) {
        error = QStringLiteral("--device and --port-dir exclude each other");
        return fail();
    }
    if (p.isSet(QStringLiteral("com"))) {
        if (!ReadInt(p, QStringLiteral("com"), 1, cComm::kPortCount, &v, &error)) {
            error +=
                QStringLiteral(": the console looks at COM1 to COM%1 only").arg(cComm::kPortCount);
            return fail();
        }
        o.com = static_cast<int>(v);
    }
    if (p.isSet(QStringLiteral("address"))) {
        if (!ReadInt(p, QStringLiteral("address"), kMinAddress, kMaxAddress, &v, &error)) {
            return fail();
        }
        o.address = u16(v);
    }
    if (p.isSet(QStringLiteral("baud"))) {
        if (!ReadInt(p, QStringLiteral("baud"), 1, 10000000, &v, &error)) {
            return fail();
        }
        for (std::size_t code = 0; code < std::size(device::kModuleBaudRates); ++code) {
            if (device::kModuleBaudRates[code] == v && FromModuleCodes(u16(code), 0, 0)) {
                o.baudCode = u16(code);
            }
        }
        if (!o.baudCode) {
            error = QStringLiteral("--baud %1 is not a rate of the module").arg(v);
            return fail();
        }
    }
    if (p.isSet(QStringLiteral("parity"))) {
        const auto parity = ParseParity(p.value(QStringLiteral("parity")));
        if (!parity) {
            error = QStringLiteral("--parity wants none, odd or even");
            return fail();
        }
        o.parity = u16(*parity == Parity::kNone ? 0 : (*parity == Parity::kOdd ? 1 : 2));
    }
    if (p.isSet(QStringLiteral("stop-bits"))) {
        if (!ReadInt(p, QStringLiteral("stop-bits"), 1, 2, &v, &error)) {
            return fail();
        }
        o.stopBits = u16(v - 1);
    }
    if (p.isSet(QStringLiteral("random-id"))) {
        if (!ReadInt(p, QStringLiteral("random-id"), 0, 0xFFFF, &v, &error)) {
            return fail();
        }
        o.randomId = u16(v);
    }
    if (p.isSet(QStringLiteral("auto-send"))) {
        if (!ReadInt(p, QStringLiteral("auto-send"), 0, 0xFFFF, &v, &error)) {
            return fail();
        }
        o.autoSendInterval = u16(v);
    }
    if (p.isSet(QStringLiteral("protocol"))) {
        if (!ReadInt(p, QStringLiteral("protocol"), 1, 2, &v, &error)) {
            return fail();
        }
        o.autoSendProtocol = u16(v - 1);
    }
    if (p.isSet(QStringLiteral("temperature")) &&
        !ReadTenths(p, QStringLiteral("temperature"), -40.0, 125.0, &o.sensor.temperature,
                    &error)) {
        return fail();
    }
    if (p.isSet(QStringLiteral("humidity")) &&
        !ReadTenths(p, QStringLiteral("humidity"), 0.0, 100.0, &o.sensor.humidity, &error)) {
        return fail();
    }
    o.sensor.drift = !p.isSet(QStringLiteral("no-drift"));
    o.sensor.fault = p.isSet(QStringLiteral("sensor-error"));
    if (p.isSet(QStringLiteral("seed"))) {
        if (!ReadInt(p, QStringLiteral("seed"), 0, 0xFFFFFFFFLL, &v, &error)) {
            return fail();
        }
        o.sensor.seed = static_cast<std::uint32_t>(v);
    } else {
        o.sensor.seed = std::random_device{}();
    }
    o.server.seed = o.sensor.seed + 1;
    if (p.isSet(QStringLiteral("mismatch"))) {
        const QString mode = p.value(QStringLiteral("mismatch"));
        if (mode == QLatin1String("silent")) {
            o.server.mismatch = MismatchMode::kSilent;
        } else if (mode == QLatin1String("noise")) {
            o.server.mismatch = MismatchMode::kNoise;
        } else {
            error = QStringLiteral("--mismatch wants silent or noise");
            return fail();
        }
    }
    Faults& f = o.server.faults;
    f.splitGapMs = 20;
    const struct {
        const char* name;
        long long lo;
        long long hi;
        int* field;
    } ints[] = {{"reply-delay", 0, 600000, &f.replyDelayMs},
                {"split", 1, 256, &f.splitParts},
                {"split-gap", 0, 600000, &f.splitGapMs},
                {"noise-before", 0, 256, &f.noiseBefore}};
    for (const auto& opt : ints) {
        if (p.isSet(QLatin1String(opt.name))) {
            if (!ReadInt(p, QLatin1String(opt.name), opt.lo, opt.hi, &v, &error)) {
                return fail();
            }
            *opt.field = static_cast<int>(v);
        }
    }
    f.noReply = p.isSet(QStringLiteral("no-reply"));
    f.badCrc = p.isSet(QStringLiteral("bad-crc"));
    if (p.isSet(QStringLiteral("exception"))) {
        if (!ReadInt(p, QStringLiteral("exception"), 1, 255, &v, &error)) {
            return fail();
        }
        f.exception = static_cast<std::uint8_t>(v);
    }
    o.verbose = p.isSet(QStringLiteral("verbose"));
    result.options = o;
    return result;
}

ModuleSettings ApplyOverrides(ModuleSettings settings, const SimOptions& options) {
    if (options.address) {
        settings.address = *options.address;
    }
    if (options.baudCode) {
        settings.baudCode = *options.baudCode;
    }
    if (options.parity) {
        settings.parity = *options.parity;
    }
    if (options.stopBits) {
        settings.stopBits = *options.stopBits;
    }
    if (options.randomId) {
        settings.randomId = *options.randomId;
    }
    if (options.autoSendInterval) {
        settings.autoSendInterval = *options.autoSendInterval;
        settings.autoSend = *options.autoSendInterval > 0 ? 1 : 0;
    }
    if (options.autoSendProtocol) {
        settings.autoSendProtocol = *options.autoSendProtocol;
    }
    return settings;
}

}  // namespace tvm::sim
