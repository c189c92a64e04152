// The tool's command line through its real parser, in process: every number an option takes
// read in the device's grammar (decimal, a leading zero too; no hexadecimal, exponent, NaN
// or infinity; whole numbers without a fraction), refusals that name the option with the
// usage exit code, and --format taken exactly where the help offers it.
#include "options.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <map>
#include <sstream>

using namespace tvm::cli;

namespace {

struct Parsed {
    CommandLine line;
    QString out;
    QString err;
};

Parsed Parse(const QStringList& args) {
    std::vector<std::string> argv{"tvm84h"};
    for (const QString& a : args) {
        argv.push_back(a.toStdString());
    }
    std::ostringstream out;
    std::ostringstream err;
    Parsed p{ParseCommandLine(argv, out, err), {}, {}};
    p.out = QString::fromStdString(out.str());
    p.err = QString::fromStdString(err.str());
    return p;
}

QString Number(double x) {
    return QString::number(x, 'g', 17);
}

template <typename T>
QString List(const std::vector<T>& values) {
    QStringList items;
    for (const T& v : values) {
        items << QString::number(v);
    }
    return items.join(QLatin1Char(','));
}

// A value the command line was read into, as text.
QString Field(const CommandLine& l, const QString& name) {
    const std::map<QString, std::function<QString()>> fields{
        {"station", [&] { return QString::number(l.common.station); }},
        {"station given", [&] { return QString::number(int{l.common.stationGiven}); }},
        {"timeout", [&] { return QString::number(l.common.timeoutMs); }},
        {"retries", [&] { return QString::number(l.common.retries); }},
        {"frame gap", [&] { return Number(l.common.frameGapMs); }},
        {"baud", [&] { return QString::number(l.common.baud); }},
        {"stop bits", [&] { return QString::number(l.common.stopBits); }},
        {"port", [&] { return QString::fromStdString(l.common.port); }},
        {"repeat", [&] { return QString::number(l.read.repeat); }},
        {"interval", [&] { return Number(l.watch.intervalS); }},
        {"duration", [&] { return Number(l.watch.durationS); }},
        {"count", [&] { return QString::number(l.watch.count); }},
        {"scan ports", [&] { return QString::fromStdString(l.scan.ports); }},
        {"scan stations", [&] { return QString::fromStdString(l.scan.stations); }},
        {"scan rates", [&] { return List(l.scan.rates); }},
        {"scan stop bits", [&] { return List(l.scan.stopBits); }},
        {"scan timeout", [&] { return QString::number(l.scanCommon.timeoutMs); }},
    };
    return fields.at(name)();
}

}  // namespace

class TstCliOptions : public QObject {
    Q_OBJECT
private slots:
    void numbersAreRead_data();
    void numbersAreRead();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
    void formatOnlyWhereTheHelpOffersIt_data();
    void formatOnlyWhereTheHelpOffersIt();
};

void TstCliOptions::numbersAreRead_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    const auto row = [](const char* name, QStringList args, const char* field, const char* value) {
        QTest::newRow(name) << args << QString::fromLatin1(field) << QString::fromLatin1(value);
    };
    row("-s 010 is ten", {"read", "-s", "010"}, "station", "10");
    row("-s 17.0", {"read", "-s", "17.0"}, "station", "17");
    row("-s with sign and blanks", {"read", "--station", " +5 "}, "station", "5");
    row("-s 0 given", {"write", "led=off", "-s", "0"}, "station given", "1");
    row("no -s", {"write", "led=off"}, "station given", "0");
    row("-t 0500", {"read", "-t", "0500"}, "timeout", "500");
    row("-t unset: from the line", {"read"}, "timeout", "0");
    row("-r 00", {"read", "-r", "00"}, "retries", "0");
    row("--frame-gap 0.5", {"read", "--frame-gap", "0.5"}, "frame gap", "0.5");
    row("--frame-gap 010", {"read", "--frame-gap", "010"}, "frame gap", "10");
    row("--frame-gap unset", {"read"}, "frame gap", "-1");
    row("-b 09600", {"read", "-b", "09600"}, "baud", "9600");
    row("--stop-bits 02", {"save", "f.json", "--stop-bits", "02"}, "stop bits", "2");
    row("-p 03", {"read", "-p", "03"}, "port", "COM3");
    row("-p com010", {"read", "-p", "com010"}, "port", "COM10");
    row("-p a device path", {"read", "-p", "/dev/ttyUSB0"}, "port", "/dev/ttyUSB0");
    row("--repeat 010", {"read", "--repeat", "010"}, "repeat", "10");
    row("-i 0.25", {"watch", "-i", "0.25"}, "interval", "0.25");
    row("-i 0", {"watch", "-i", "0"}, "interval", "0");
    row("-d 1.5", {"watch", "-d", "1.5"}, "duration", "1.5");
    row("-n 010", {"watch", "-n", "010"}, "count", "10");
    row("--ports in plain decimal", {"scan", "--ports", "01-03,COM010"}, "scan ports", "1-3,10");
    row("--stations in plain decimal", {"scan", "--stations", "00,05-017,247.0"}, "scan stations",
        "0,5-17,247");
    row("--rates 09600,19200", {"scan", "--rates", "09600,19200"}, "scan rates", "9600,19200");
    row("scan --stop-bits 1,02", {"scan", "--stop-bits", "1,02"}, "scan stop bits", "1,2");
    row("scan -t 0150", {"scan", "-t", "0150"}, "scan timeout", "150");
    row("scan -t unset", {"scan"}, "scan timeout", "0");
}

void TstCliOptions::numbersAreRead() {
    QFETCH(QStringList, args);
    QFETCH(QString, field);
    QFETCH(QString, value);
    const Parsed p = Parse(args);
    QVERIFY2(p.line.command != Command::None, qPrintable(p.err));
    QCOMPARE(Field(p.line, field), value);
}

void TstCliOptions::badValuesAreRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("named");  // how the message names the option
    const auto row = [](const char* name, QStringList args, const char* named) {
        QTest::newRow(name) << args << QString::fromLatin1(named);
    };
    row("-s 0x10", {"read", "-s", "0x10"}, "-s/--station");
    row("-s 2.5 is no station", {"read", "-s", "2.5"}, "-s/--station");
    row("-s 248", {"read", "-s", "248"}, "-s/--station");
    row("-s 1e1", {"read", "-s", "1e1"}, "-s/--station");
    row("-s empty", {"write", "led=off", "-s", ""}, "-s/--station");
    row("-t NaN", {"read", "-t", "NaN"}, "-t/--timeout");
    row("-t 0.5", {"read", "-t", "0.5"}, "-t/--timeout");
    row("-r inf", {"read", "-r", "inf"}, "-r/--retries");
    row("--frame-gap nan", {"read", "--frame-gap", "nan"}, "--frame-gap");
    row("--frame-gap inf", {"restart", "--frame-gap", "inf"}, "--frame-gap");
    row("--frame-gap 1000.5", {"read", "--frame-gap", "1000.5"}, "--frame-gap");
    row("-b empty", {"read", "-b", ""}, "-b/--baud");
    row("-b 0x2580", {"read", "-b", "0x2580"}, "-b/--baud");
    row("-b 9600.5", {"read", "-b", "9600.5"}, "-b/--baud");
    row("--stop-bits 3", {"read", "--stop-bits", "3"}, "--stop-bits");
    row("-p empty", {"read", "-p", ""}, "-p/--port");
    row("-p 2.5", {"read", "-p", "2.5"}, "-p/--port");
    row("-p COM0", {"read", "-p", "COM0"}, "-p/--port");
    row("--repeat 0x10", {"read", "--repeat", "0x10"}, "--repeat");
    row("-i inf", {"watch", "-i", "inf"}, "-i/--interval");
    row("-i NaN", {"watch", "-i", "NaN"}, "-i/--interval");
    row("-i -1", {"watch", "-i", "-1"}, "-i/--interval");
    row("-d NaN", {"watch", "-d", "NaN"}, "-d/--duration");
    row("-d inf", {"watch", "-d", "inf"}, "-d/--duration");
    row("-d 0", {"watch", "-d", "0"}, "-d/--duration");
    row("-n 2.5", {"watch", "-n", "2.5"}, "-n/--count");
    row("-n 0", {"watch", "-n", "0"}, "-n/--count");
    row("--ports 0x10", {"scan", "--ports", "0x10"}, "--ports");
    row("--ports falling", {"scan", "--ports", "3-1"}, "--ports");
    row("--ports empty item", {"scan", "--ports", "1,,3"}, "--ports");
    row("--stations 248", {"scan", "--stations", "1-248"}, "--stations");
    row("--stations 1.5", {"scan", "--stations", "1.5"}, "--stations");
    row("--rates nan", {"scan", "--rates", "9600,nan"}, "--rates");
    row("scan --stop-bits 3", {"scan", "--stop-bits", "1,3"}, "--stop-bits");
    row("scan -t inf", {"scan", "-t", "inf"}, "-t/--timeout");
}

void TstCliOptions::badValuesAreRefused() {
    QFETCH(QStringList, args);
    QFETCH(QString, named);
    const Parsed p = Parse(args);
    QCOMPARE(p.line.command, Command::None);
    QCOMPARE(p.line.exitCode, static_cast<int>(Exit::Usage));
    QVERIFY2(p.err.startsWith(named + QStringLiteral(": \"")), qPrintable(p.err));
    QVERIFY2(p.err.contains(QStringLiteral("--help")), qPrintable(p.err));
}

void TstCliOptions::formatOnlyWhereTheHelpOffersIt_data() {
    QTest::addColumn<QStringList>("args");  // a subcommand and what it needs besides
    QTest::addColumn<bool>("offered");
    const QString existing = QCoreApplication::applicationFilePath();
    QTest::newRow("ports") << QStringList{"ports"} << true;
    QTest::newRow("read") << QStringList{"read"} << true;
    QTest::newRow("scan") << QStringList{"scan"} << true;
    QTest::newRow("watch") << QStringList{"watch"} << true;
    QTest::newRow("write") << QStringList{"write", "led=off"} << false;
    QTest::newRow("save") << QStringList{"save", "f.json"} << false;
    QTest::newRow("apply") << QStringList{"apply", existing} << true;
    QTest::newRow("calibrate") << QStringList{"calibrate", "--temperature", "23"} << false;
    QTest::newRow("restart") << QStringList{"restart"} << false;
    QTest::newRow("reset-line") << QStringList{"reset-line"} << false;
}

void TstCliOptions::formatOnlyWhereTheHelpOffersIt() {
    QFETCH(QStringList, args);
    QFETCH(bool, offered);
    const Parsed help = Parse({args.first(), "--help"});
    QCOMPARE(help.line.exitCode, 0);
    QCOMPARE(help.out.contains(QStringLiteral("-f,--format")), offered);

    const Parsed p = Parse(args + QStringList{"-f", "json"});
    QCOMPARE(p.line.command != Command::None, offered);
    if (offered) {
        const CommonOptions& o =
            p.line.command == Command::Scan ? p.line.scanCommon : p.line.common;
        QCOMPARE(o.format, std::string("json"));
    } else {
        QCOMPARE(p.line.exitCode, static_cast<int>(Exit::Usage));
        QVERIFY2(p.err.contains(QStringLiteral("-f")), qPrintable(p.err));
    }

    // The program's own help says where --format applies, subcommand by subcommand.
    const QString top = Parse({"--help"}).out;
    const QRegularExpression formatLine(QStringLiteral("^-f/--format.*$"),
                                        QRegularExpression::MultilineOption);
    const QString line = formatLine.match(top).captured();
    QVERIFY2(!line.isEmpty(), qPrintable(top));
    const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(args.first()));
    QCOMPARE(word.match(line).hasMatch(), offered);
}

QTEST_GUILESS_MAIN(TstCliOptions)
#include "tst_cli_options.moc"
