/*
 * Turns the simulator's command line into a SimOptions value and builds its help text. OptionTable
 * pairs each option with a Reader closure that writes into a field of one SimOptions object.
 * ParseOptions registers those options with QCommandLineParser, runs the readers of the options
 * that were given, then checks the combinations no single reader can judge. The help's notes list
 * every register with its raw range, built from the register specs. ApplyOverrides later lays the
 * given options over stored module settings, and StationsText prints a station list back in range
 * form.
 */
#include "sim_options.h"

#include "ccomm.h"
#include "modbus.h"
#include "number_list.h"
#include "registers.h"
#include "tcp_endpoint.h"
#include "values.h"

#include <QCommandLineParser>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace tvm::sim {
namespace {

namespace dev = tvm::device;

// Quiet time between the parts of a split reply when --split-gap is not given.
constexpr int kDefaultSplitGapMs = 20;

// The explicit length lets the view come from anywhere, with or without a terminating null.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Precondition: address must be one FindRegister knows, since its result is dereferenced without a
// check.
const dev::RegisterSpec& Reg(std::uint16_t address) {
    return *dev::FindRegister(address);
}

// "0x000B"
QString Hex4(unsigned value) {
    // Only the digits are upper-cased, so the prefix stays "0x": 11 gives "000b", then "000B",
    // then "0x000B".
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// "04"
QString Code2(unsigned code) {
    // The width is a minimum, so 4 gives "04" and 255 gives "FF", while values above 0xFF print
    // with more digits.
    return QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper();
}

// The words of text filled into lines of at most width columns, for text that starts at
// column indent; continuation lines start with indent blanks.
QString Wrap(const QString& text, qsizetype indent, qsizetype width) {
    // Worked example with indent 10 and width 20 on "abc defgh ij": "abc" brings the column to 13.
    // "defgh" fits (13+1+5=19), so the column becomes 19. "ij" would reach 22, so it starts a new
    // line after ten blanks.
    QString out;
    qsizetype column = indent;
    // SkipEmptyParts collapses runs of blanks, so the output has single spaces between words.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The first word of a line is never broken off, even when it alone is wider than width, so
        // a line can run past width.
        if (column > indent && column + 1 + word.size() > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = indent;
        } else if (column > indent) {
            out += QLatin1Char(' ');
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// One entry of the register list: the address, the name, what the register holds and what
// a write to it takes, as raw register values.
QString RegisterEntry(const dev::RegisterSpec& spec) {
    // The pieces are joined in a fixed order: title, unit, access, sensor-error value, restart
    // note, reset-line note.
    QString what = Text(spec.title);
    // Tenths registers name the unit their counts are tenths of. This check comes before the
    // plain-unit case, so those registers do not also get ", in unit".
    if (spec.scale == dev::Scale::Tenths) {
        what += QStringLiteral(", in tenths of %1").arg(Text(spec.unit));
    } else if (!spec.unit.empty()) {
        what += QStringLiteral(", in %1").arg(Text(spec.unit));
    }
    switch (spec.access) {
        case dev::Access::Read:
            what += QStringLiteral(", read only");
            break;
        // A command register's accepted value is shown as its min, in hex.
        case dev::Access::Command:
            what += QStringLiteral(": write ") + Hex4(static_cast<unsigned>(spec.min));
            break;
        case dev::Access::ReadWrite:
            // Choice registers show every code=name pair. Other writable registers show their min
            // and max in decimal.
            if (spec.scale == dev::Scale::Choice) {
                QStringList codes;
                for (const dev::Choice& choice : spec.choices) {
                    codes << QStringLiteral("%1=%2").arg(choice.code).arg(Text(choice.name));
                }
                what += QStringLiteral(": ") + codes.join(QStringLiteral(", "));
            } else {
                what += QStringLiteral(": %1 to %2").arg(spec.min).arg(spec.max);
            }
            break;
    }
    if (spec.measured) {
        what += QStringLiteral("; %1: sensor error").arg(dev::kSensorError);
    }
    if (spec.afterRestart) {
        what += QStringLiteral("; takes effect after a restart");
    }
    // Only the line-reset register carries the later-exception note, with the code in two hex
    // digits.
    if (spec.address == dev::kRegResetLine) {
        what += QStringLiteral("; later: exception ") + Code2(kExDeviceFailure);
    }
    // A negative field width left-aligns the name, padded to 19 columns. With the two leading
    // blanks, a 6-character address and the separators, the head is 29 columns, or wider for
    // longer names. Wrap then indents continuation lines to that width.
    const QString head =
        QStringLiteral("  %1 %2 ").arg(Hex4(spec.address)).arg(Text(spec.name), -19);
    return head + Wrap(what, head.size(), 88);
}

// The register list is one RegisterEntry line per spec, substituted as the first argument of the
// notes text.
QString Notes() {
    QString registers;
    for (const dev::RegisterSpec& spec : dev::Registers()) {
        registers += RegisterEntry(spec) + QLatin1Char('\n');
    }
    // The simulator's own sensor-fault register is listed after the device's registers.
    registers += RegisterEntry(kSimSensorFaultSpec) + QLatin1Char('\n');
    // One pass of arg(): the register list's "%RH" stays as it is.
    return QStringLiteral(R"(
Without --device the simulator creates a pseudo-terminal and prints its path; with
--port-dir it also publishes it as DIR/COM<n> (the console's port directory, see
TVM84H_PORT_DIR), held through the lock file DIR/COM<n>.lock. The link is removed when
the simulator ends (also on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2); a link
left behind by a simulator that was killed is replaced, one that a running simulator
holds is refused. Output on stdout: "link: DIR/COM<n>" (with --port-dir), then
"ready: <device>".

Numbers are decimal, a leading zero too (010 is ten), without exponent, inf or NaN.
Whole-number options refuse a fraction; temperature and humidity round to tenths, a half
to the even tenth (0.25 is 0.2). Only --random-id, a raw register value, also takes 0x.

Registers (raw 16-bit values; what a write takes):
%1
Module behaviour:
  Answers its own station and station 0; other stations and bad CRCs get nothing.
  Function 03 reads 1..%2 consecutive registers, 06 writes one; other functions get
  exception %3, unknown or read-only registers %4, bad quantities or values %5.
  The line reset takes effect at once, after its echo.
  It answers only while the PC side's rate, parity and stop bits (seen on the
  pseudo-terminal) match its own; otherwise it is silent (or see --mismatch noise).
  Linux pseudo-terminals clear the parity-enable flag, so a parity counts as asked for
  when INPCK is set (libmodbus and the console set it with a parity). With --device
  nothing is judged (a mismatch garbles the real line by itself).
  Register %6 (simulator only): write 1 for a faulty sensor (temperature and humidity
  read %7), 0 to heal it; same as --sensor-error.
  Automatic sending (%8 = 1 and %9 > 0 s) sends every interval, from the module's
  address: protocol 1 (%10 = 0) a function-03 style frame with two registers,
  addr 03 04 T-hi T-lo H-hi H-lo CRC-lo CRC-hi; protocol 2 (%10 = 1) the ASCII line
  "T=23.5,H=56.2\r\n".
  Temperature and humidity drift slowly (a bounded random walk, one step per update time).
)")
        .arg(registers, QString::number(kMaxReadQuantity), Code2(kExIllegalFunction),
             Code2(kExIllegalAddress), Code2(kExIllegalValue), Hex4(kRegSimSensorFault),
             QString::number(dev::kSensorError), Hex4(dev::kRegAutoSend),
             Hex4(dev::kRegAutoSendInterval), Hex4(dev::kRegAutoSendProtocol));
}

// A whole number from lo to hi in the device's number grammar: decimal only ("010" is ten),
// a fraction refused rather than rounded.
bool ReadWhole(const QCommandLineParser& p, const QString& name, long long lo, long long hi,
               long long* out, QString* error) {
    // The local ReadWhole wraps dev::ReadWhole. On failure the error message quotes the option's
    // text exactly as given.
    const auto v = dev::ReadWhole(p.value(name).toStdString(), lo, hi);
    if (!v) {
        *error = QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                     .arg(name)
                     .arg(lo)
                     .arg(hi)
                     .arg(p.value(name));
        return false;
    }
    *out = *v;
    return true;
}

// A number from lo to hi tenths in the grammar, rounded to tenths as a typed tenths value is
// (half to even: 0.25 is 0.2, 0.35 is 0.4).
bool ReadTenths(const QCommandLineParser& p, const QString& name, int lo, int hi, std::int16_t* out,
                QString* error) {
    // EncodeTyped applies the device's tenths rounding. The raw 16-bit result is read back as a
    // signed count of tenths, which keeps negative values signed before the lo/hi check.
    const auto raw = dev::EncodeTyped(dev::TypedEncoding::Tenths16, p.value(name).toStdString());
    // value_or(0) only gives the cast something to work on. A missing raw value is still refused
    // by the !raw test in the next condition.
    const auto tenths = static_cast<std::int16_t>(raw.value_or(0));
    if (!raw || tenths < lo || tenths > hi) {
        *error =
            QStringLiteral("--%1 wants a number from %2 to %3, not \"%4\"")
                .arg(name, Text(dev::FormatTenths(lo)), Text(dev::FormatTenths(hi)), p.value(name));
        return false;
    }
    *out = tenths;
    return true;
}

// Takes the value of a given option (named without its dashes) from p into the options
// that the table was made for. False and error when the value is not one the option takes.
using Reader =
    std::function<bool(const QCommandLineParser& p, const QString& name, QString& error)>;

// The type a field holds a value in: T, or the T of an optional<T>.
template <typename T>
struct ValueType {
    using type = T;
};
// Stripping optional lets one Whole reader serve both plain and optional fields. Assigning an X to
// an optional<X> engages it.
template <typename T>
struct ValueType<std::optional<T>> {
    using type = T;
};

// given lets a switch clear a field too: --no-drift stores false into drift.
Reader Flag(bool* field, bool given = true) {
    return [field, given](const QCommandLineParser&, const QString&, QString&) {
        *field = given;
        return true;
    };
}

// The text is stored unchecked. An empty value leaves the field empty, which the combination
// checks in ParseOptions treat as the option not given.
Reader Path(QString* field) {
    return [field](const QCommandLineParser& p, const QString& name, QString&) {
        *field = p.value(name);
        return true;
    };
}

// A whole number from lo to hi.
template <typename T>
Reader Whole(T* field, long long lo, long long hi) {
    // The range is checked on the long long before the narrowing cast, so the stored value is
    // always one of lo..hi.
    return [field, lo, hi](const QCommandLineParser& p, const QString& name, QString& error) {
        long long v = 0;
        if (!ReadWhole(p, name, lo, hi, &v, &error)) {
            return false;
        }
        *field = static_cast<typename ValueType<T>::type>(v);
        return true;
    };
}

// A number from lo to hi tenths, stored in tenths.
Reader Tenths(std::int16_t* field, int lo, int hi) {
    return [field, lo, hi](const QCommandLineParser& p, const QString& name, QString& error) {
        return ReadTenths(p, name, lo, hi, field, &error);
    };
}

// A raw register value: a whole number from 0 to 65535, or 0x and up to four hex digits.
Reader Raw(std::optional<std::uint16_t>* field) {
    // Only this reader accepts 0x: ReadRawValue takes decimal or hex, and the result is a 16-bit
    // register value.
    return [field](const QCommandLineParser& p, const QString& name, QString& error) {
        const auto v = dev::ReadRawValue(p.value(name).toStdString());
        if (!v) {
            error = QStringLiteral(
                        "--%1 wants a register value from 0 to 65535 (or 0x0000 to "
                        "0xFFFF), not \"%2\"")
                        .arg(name, p.value(name));
            return false;
        }
        *field = *v;
        return true;
    };
}

// A whole number that stands for one of a register's codes: code() gives the code or
// nullopt; accepted lists the numbers code() takes.
Reader Coded(std::optional<std::uint16_t>* field,
             std::function<std::optional<std::uint16_t>(int)> code, QString accepted) {
    // code is moved into the closure, so each Coded reader owns its own mapping function and
    // accepted text.
    return [field, code = std::move(code), accepted = std::move(accepted)](
               const QCommandLineParser& p, const QString& name, QString& error) {
        // Any whole int is read first, so that code() alone decides validity. Text that is not a
        // whole number and numbers code() rejects both end in the same error, which lists
        // accepted.
        const auto n = dev::ReadWhole(p.value(name).toStdString(), std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max());
        const auto c = n ? code(static_cast<int>(*n)) : std::nullopt;
        if (!c) {
            error = QStringLiteral("--%1 wants one of %2, not \"%3\"")
                        .arg(name, accepted, p.value(name));
            return false;
        }
        *field = *c;
        return true;
    };
}

// The module parity: a choice name of the parity register, or its first letter.
Reader ParityCode(std::optional<std::uint16_t>* field) {
    // A parity name that does not parse and a parsed parity with no register code both give the
    // same error, which lists the register's choices.
    return [field](const QCommandLineParser& p, const QString& name, QString& error) {
        const auto parity = ParseParity(p.value(name));
        const auto code = parity ? dev::ParityCodeOf(*parity) : std::nullopt;
        if (!code) {
            error = QStringLiteral("--%1 wants one of %2, not \"%3\"")
                        .arg(name, Text(dev::DescribeRange(Reg(dev::kRegParity))), p.value(name));
            return false;
        }
        *field = *code;
        return true;
    };
}

// The match is exact and case-sensitive: "Noise" is refused.
Reader Mismatch(MismatchMode* field) {
    return [field](const QCommandLineParser& p, const QString& name, QString& error) {
        const QString mode = p.value(name);
        if (mode == QLatin1String("silent")) {
            *field = MismatchMode::kSilent;
        } else if (mode == QLatin1String("noise")) {
            *field = MismatchMode::kNoise;
        } else {
            error = QStringLiteral("--%1 wants silent or noise").arg(name);
            return false;
        }
        return true;
    };
}

// A list of stations and rising ranges ("1,2,5-9") from 1 to 247, none twice.
Reader Stations(std::vector<std::uint16_t>* field) {
    // ParseNumberList applies the station bounds. A station given twice gets its own error that
    // names it, rather than being silently merged.
    return [field](const QCommandLineParser& p, const QString& name, QString& error) {
        const QString text = p.value(name);
        const auto parsed =
            dev::ParseNumberList(text.toStdString(), dev::kMinAddress, dev::kMaxAddress);
        if (!parsed) {
            error = QStringLiteral(
                        "--%1 wants stations from %2 to %3 and rising ranges, as "
                        "in 1,2,5-9, not \"%4\"")
                        .arg(name)
                        .arg(dev::kMinAddress)
                        .arg(dev::kMaxAddress)
                        .arg(text);
            return false;
        }
        if (parsed->repeated) {
            error = QStringLiteral(
                        "--%1: station %2 is named twice; two modules at one "
                        "station would always collide")
                        .arg(name)
                        .arg(*parsed->repeated);
            return false;
        }
        // The parsed values are converted into a 16-bit station vector before replacing the field.
        std::vector<std::uint16_t> list(parsed->values.begin(), parsed->values.end());
        *field = std::move(list);
        return true;
    };
}

// A rate of events per second, above 0 and at most 1000.
Reader Rate(double* field) {
    // ReadNumberWithin admits 0, so the *v <= 0 test narrows the accepted range to above 0 up to
    // 1000.
    return [field](const QCommandLineParser& p, const QString& name, QString& error) {
        const auto v = dev::ReadNumberWithin(p.value(name).toStdString(), 0, 1000);
        if (!v || *v <= 0) {
            error = QStringLiteral(
                        "--%1 wants a number of bursts a second, above 0 and at most "
                        "1000, not \"%2\"")
                        .arg(name, p.value(name));
            return false;
        }
        *field = *v;
        return true;
    };
}

// One row of the option table: the switch or value name shown in --help, its help text, and the
// reader that stores it.
struct Option {
    const char* name;
    const char* valueName;  // nullptr: a switch
    QString help;
    // --com has no reader because its error message gets an extra hint, which only ParseOptions
    // adds.
    Reader read;  // empty: ParseOptions reads the option itself
};

// Every option of the simulator, in the order --help lists them, reading into o.
std::vector<Option> OptionTable(SimOptions& o) {
    // Every reader keeps a pointer into o, so o must outlive the returned table, and both are used
    // within ParseOptions.
    const dev::RegisterSpec& address = Reg(dev::kRegAddress);
    const dev::RegisterSpec& baud = Reg(dev::kRegBaudCode);
    const dev::RegisterSpec& parity = Reg(dev::kRegParity);
    const dev::RegisterSpec& stopBits = Reg(dev::kRegStopBits);
    const dev::RegisterSpec& interval = Reg(dev::kRegAutoSendInterval);
    const dev::RegisterSpec* protocol = &Reg(dev::kRegAutoSendProtocol);
    // The protocol option counts from 1, its register's codes from 0.
    const auto protocolCode = [protocol](int n) -> std::optional<std::uint16_t> {
        const auto code = static_cast<std::uint16_t>(n - 1);
        return n >= 1 && dev::Accepts(*protocol, code) ? std::optional(code) : std::nullopt;
    };
    // The numbers offered in help are each choice code plus one: codes 0 and 1 show as "1, 2".
    QStringList protocolNumbers;
    for (const dev::Choice& choice : protocol->choices) {
        protocolNumbers << QString::number(choice.code + 1);
    }
    const QString protocols = protocolNumbers.join(QStringLiteral(", "));
    const auto range = [](const dev::RegisterSpec& spec) { return Text(dev::DescribeRange(spec)); };
    // Bounds and start values arrive as tenths and are printed through FormatTenths, the same form
    // the errors use.
    const auto sensorHelp = [](const char* what, const dev::RegisterSpec& spec, int lo, int hi,
                               int start) {
        return QStringLiteral("Starting %1 in %2 (%3 to %4, default %5).")
            .arg(QLatin1String(what), Text(spec.unit), Text(dev::FormatTenths(lo)),
                 Text(dev::FormatTenths(hi)), Text(dev::FormatTenths(start)));
    };
    // f shortens the fault fields that many rows below write into.
    Faults& f = o.server.faults;
    // clang-format off
    return {
        {"port-dir", "DIR", QStringLiteral("Publish the pseudo-terminal as DIR/COM<n>."),
         Path(&o.portDir)},
        {"com", "N",
         QStringLiteral("Port number n of the link (1..%1, the console's COM1 to COM%1; default 1).")
             .arg(cComm::kPortCount),
         {}},
        {"device", "PATH",
         QStringLiteral("Serve this serial device (a real adapter) instead of a pseudo-terminal."),
         Path(&o.device)},
        {"tcp", "[HOST:]PORT",
         QStringLiteral("Serve as an Ethernet gateway instead of a pseudo-terminal: RTU frames "
                        "over TCP (rtu+tcp://), or Modbus TCP with --mbap (tcp://). PORT alone "
                        "listens on 127.0.0.1 only; 0.0.0.0:PORT on every address; port 0 picks "
                        "a free one (the ready: line names it). One client at a time: a second "
                        "one is queued until the first closes. Line settings are not judged."),
         Path(&o.tcp)},
        {"mbap", nullptr,
         QStringLiteral("With --tcp: Modbus TCP (MBAP); a request the module does not answer "
                        "within 200 ms (plus --reply-delay) gets exception 0B."),
         Flag(&o.mbap)},
        {"state", "FILE",
         QStringLiteral("Load the settings from this JSON file and save every change to it."),
         Path(&o.stateFile)},
        {"address", "N", QStringLiteral("Station address (%1).").arg(range(address)),
         Whole(&o.address, address.min, address.max)},
        {"stations", "LIST",
         QStringLiteral("Several modules on the one line, at these stations (as in 1,2,5-9), "
                        "each with its own registers, drift and state; the other options "
                        "apply to all. Station 0 reaches them all at once: their replies "
                        "collide (a frame that fails its CRC). Module k (from 0) reads k "
                        "tenths of a degree above the others."),
         Stations(&o.stations)},
        {"baud", "RATE", QStringLiteral("Module baud rate: %1.").arg(range(baud)),
         Coded(&o.baudCode, dev::BaudCodeOf, range(baud))},
        {"parity", "P", QStringLiteral("Module parity: %1.").arg(range(parity)),
         ParityCode(&o.parity)},
        {"stop-bits", "N", QStringLiteral("Module stop bits: %1.").arg(range(stopBits)),
         Coded(&o.stopBits, dev::StopBitsCodeOf, range(stopBits))},
        {"random-id", "N", QStringLiteral("Random identifier, the raw register value (%1, or "
                                          "0x0000 to 0xFFFF), of every module. Default: each "
                                          "module its own, mixed from --seed and its station.")
                               .arg(Text(dev::AcceptedRange(dev::TypedEncoding::Unsigned16))),
         Raw(&o.randomId)},
        {"auto-send", "S",
         QStringLiteral("Automatic sending every S seconds (%1, 0 = off).").arg(range(interval)),
         Whole(&o.autoSendInterval, interval.min, interval.max)},
        {"protocol", "N", QStringLiteral("Automatic sending protocol: %1.").arg(protocols),
         Coded(&o.autoSendProtocol, protocolCode, protocols)},
        {"temperature", "C", sensorHelp("temperature", Reg(dev::kRegTemperature),
                                        kMinTemperature, kMaxTemperature, kStartTemperature),
         Tenths(&o.sensor.temperature, kMinTemperature, kMaxTemperature)},
        {"humidity", "RH", sensorHelp("relative humidity", Reg(dev::kRegHumidity),
                                      kMinHumidity, kMaxHumidity, kStartHumidity),
         Tenths(&o.sensor.humidity, kMinHumidity, kMaxHumidity)},
        {"no-drift", nullptr, QStringLiteral("Keep temperature and humidity constant."),
         Flag(&o.sensor.drift, false)},
        {"seed", "N", QStringLiteral("Seed of the drift and noise bytes and of the modules' "
                                     "random identifiers (default: random)."),
         Whole(&o.sensor.seed, 0, 0xFFFFFFFFLL)},
        {"sensor-error", nullptr,
         QStringLiteral("Start with a faulty sensor (readings %1).").arg(dev::kSensorError),
         Flag(&o.sensor.fault)},
        {"mismatch", "MODE",
         QStringLiteral("At wrong PC line settings: silent (default) or noise."),
         Mismatch(&o.server.mismatch)},
        {"reply-delay", "MS", QStringLiteral("Fault: wait MS before each reply."),
         Whole(&f.replyDelayMs, 0, 600000)},
        {"no-reply", nullptr, QStringLiteral("Fault: carry out requests but send no reply."),
         Flag(&f.noReply)},
        {"lose-every", "N",
         QStringLiteral("Fault: every Nth request is lost on the line: the module never hears "
                        "it, so nothing is carried out and nothing answers."),
         Whole(&f.loseEvery, 1, 1000000)},
        {"bad-crc", nullptr, QStringLiteral("Fault: send replies with a wrong CRC."),
         Flag(&f.badCrc)},
        {"split", "N", QStringLiteral("Fault: send each reply in N parts."),
         Whole(&f.splitParts, 1, 256)},
        {"split-gap", "MS",
         QStringLiteral("Fault: MS of silence between the parts (default %1).")
             .arg(kDefaultSplitGapMs),
         Whole(&f.splitGapMs, 0, 600000)},
        {"noise-before", "N", QStringLiteral("Fault: N random bytes before each reply."),
         Whole(&f.noiseBefore, 0, 256)},
        {"exception", "CODE",
         QStringLiteral("Fault: refuse every request with this exception code (1..255)."),
         Whole(&f.exception, 1, 255)},
        {"echo", nullptr,
         QStringLiteral("Line fault: echo every byte the PC sends back to it before the reply, "
                        "as an adapter without echo suppression does."),
         Flag(&o.server.echo)},
        {"noise", "RATE",
         QStringLiteral("Line fault: bursts of 1 to 8 random bytes between frames, RATE a "
                        "second on average, at random moments."),
         Rate(&o.server.line.noisePerSecond)},
        {"floating", nullptr,
         QStringLiteral("Line fault: an unterminated line; each reply is followed 2 ms later by "
                        "1 to 4 bytes 0xFF."),
         Flag(&o.server.line.floating)},
        {"verbose", nullptr, QStringLiteral("Trace every frame on stderr."), Flag(&o.verbose)},
    };
    // clang-format on
}

}  // namespace

// Returns either help or version text, an error with exit code 2, or the checked options.
ParseResult ParseOptions(const QStringList& args) {
    SimOptions o;
    // The default split gap is set before the readers run, so a given --split-gap replaces it.
    o.server.faults.splitGapMs = kDefaultSplitGapMs;
    // The table is built on this o, so its readers fill the options that are returned.
    const std::vector<Option> table = OptionTable(o);

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Simulated TVM84-H temperature and humidity module (Modbus RTU slave)."));
    // With this mode a single-dash word such as -verbose parses as the long option --verbose, not
    // as a run of one-letter options.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    p.addOption(help);
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Print the version and exit."));
    p.addOption(version);
    // A row with no value name becomes a switch, since the empty value name makes
    // QCommandLineOption take no value.
    for (const Option& opt : table) {
        p.addOption(QCommandLineOption(
            QLatin1String(opt.name), opt.help,
            opt.valueName != nullptr ? QLatin1String(opt.valueName) : QString()));
    }

    ParseResult result;
    // Unknown options and missing values stop here with Qt's own error text.
    if (!p.parse(args)) {
        result.text = p.errorText();
        result.exitCode = 2;
        return result;
    }
    // Help and version return with only the text set. result.options is left unset, and the exit
    // code keeps its default.
    if (p.isSet(help)) {
        result.text = p.helpText() + Notes();
        return result;
    }
    if (p.isSet(version)) {
        // TVM84H_VERSION must be a string literal, since it is joined to the literal at compile
        // time.
        result.text = QStringLiteral("tvm84h-sim " TVM84H_VERSION "\n");
        return result;
    }
    // Only the first stray argument is named in the error.
    if (!p.positionalArguments().isEmpty()) {
        result.text = QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments()[0]);
        result.exitCode = 2;
        return result;
    }

    QString error;
    // v is only used for --com below.
    long long v = 0;
    // fail reads error at the moment it is called, so each failing check sets error just before
    // returning fail().
    auto fail = [&result, &error] {
        result.text = error;
        result.exitCode = 2;
        return result;
    };
    // Readers run in table order, not command-line order, and the first failing one decides the
    // error. Options not given keep the values already in o. For an option given twice,
    // QCommandLineParser::value yields the last value.
    for (const Option& opt : table) {
        const QString name = QLatin1String(opt.name);
        if (opt.read && p.isSet(name) && !opt.read(p, name, error)) {
            return fail();
        }
    }
    // address is optional here, so this test is true only when --address was actually given.
    if (!o.stations.empty() && o.address) {
        error = QStringLiteral("--stations and --address exclude each other");
        return fail();
    }
    if (!o.device.isEmpty() && !o.portDir.isEmpty()) {
        error = QStringLiteral("--device and --port-dir exclude each other");
        return fail();
    }
    // A TCP gateway stands in for both the serial device and the published pseudo-terminal, so
    // either one together with --tcp is refused.
    if (!o.tcp.isEmpty() && (!o.device.isEmpty() || !o.portDir.isEmpty())) {
        error = QStringLiteral(
            "--tcp excludes --device and --port-dir (tvm84h bridge makes a COM<n> of a TCP port, "
            "see the README)");
        return fail();
    }
    // ParseListenAddress fills error itself when the HOST:PORT text is not accepted.
    if (!o.tcp.isEmpty() && !ParseListenAddress(o.tcp, &error)) {
        return fail();
    }
    // --mbap is refused without --tcp, and also when --echo is set.
    if (o.mbap && (o.tcp.isEmpty() || o.server.echo)) {
        error = QStringLiteral("--mbap needs --tcp, and a Modbus TCP peer has no --echo");
        return fail();
    }
    // The range error gets the console's port limit appended. For example: --com wants a whole
    // number from 1 to N, not "0": the console looks at COM1 to COM N only.
    if (p.isSet(QStringLiteral("com"))) {
        if (!ReadWhole(p, QStringLiteral("com"), 1, cComm::kPortCount, &v, &error)) {
            error +=
                QStringLiteral(": the console looks at COM1 to COM%1 only").arg(cComm::kPortCount);
            return fail();
        }
        o.com = static_cast<int>(v);
    }
    // Without --seed each run gets a fresh seed from std::random_device, so drift and noise differ
    // between runs.
    if (!p.isSet(QStringLiteral("seed"))) {
        o.sensor.seed = std::random_device{}();
    }
    // The server's generator is seeded one above the sensor's. Both streams thus follow from the
    // single --seed, yet they do not start from the same seed.
    o.server.seed = o.sensor.seed + 1;
    result.options = o;
    return result;
}

// A run of three or more consecutive stations prints as "a-b". A pair prints as two numbers. For
// example, 1,2,5,6,7,9 gives "1, 2, 5-7, 9". An empty list gives an empty string.
QString StationsText(const std::vector<std::uint16_t>& stations) {
    QStringList parts;
    for (std::size_t i = 0; i < stations.size();) {
        std::size_t j = i;
        // stations[j] + 1 is computed in int after promotion, so 65535 does not wrap to 0 and
        // falsely join a run.
        while (j + 1 < stations.size() && stations[j + 1] == stations[j] + 1) {
            ++j;
        }
        parts << (j > i + 1 ? QStringLiteral("%1-%2").arg(stations[i]).arg(stations[j])
                            : QString::number(stations[i]));
        // When the run is exactly two long, the range form was skipped above, so its second member
        // is added on its own.
        if (j == i + 1) {
            parts << QString::number(stations[j]);
        }
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}

// settings is taken by value. Only options that were given replace a field, and the rest keep the
// loaded values.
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
    // The interval also drives the enable register: --auto-send 5 sets interval 5 and autoSend 1,
    // while --auto-send 0 sets autoSend 0.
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
