// The configuration of tvm84h serve: each fault of a hand-edited file named by its line, and
// good files read into the model the service runs.
#include "config.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include <sys/stat.h>

using tvm::device::Parity;
using tvm::serve::Config;
using tvm::serve::LoadConfig;
using tvm::serve::ParseConfig;

namespace {

const std::string kLine = "[line.hall]\nport = COM3\nmodule.1 = east\n";

// Joins the errors with newlines so a whole list compares against one expected string; an empty
// list gives an empty QString, which goodFile uses to show there were no errors.
QString Join(const std::vector<std::string>& errors) {
    QStringList out;
    for (const std::string& e : errors) {
        out << QString::fromStdString(e);
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace

// QTest runs each private slot as one test; a slot with a _data twin runs once for every row added
// there.
class TestServeConfig : public QObject {
    Q_OBJECT

private slots:
    void badFile_data();
    void badFile();
    void goodFile();
    void lineEndingsAndComments();
    void unreadableAndHuge();
    void partialAndMerged();
    void namedFiles_data();
    void namedFiles();
    void fileLargerThanItsSize();
};

// Each row pairs a file's text with the exact joined error list; line numbers count from 1, so in
// the second row the blank line is 4 and "[mqt]" is 5.
void TestServeConfig::badFile_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("errors");

    // A fault of the whole file carries only the file name with no line number, as with the empty
    // file here.
    QTest::newRow("empty") << ""
                           << "f.ini: no [line.NAME] section: nothing to poll";
    QTest::newRow("unknown section")
        << QString::fromStdString(kLine + "\n[mqt]\nhost = x\n")
        << "f.ini:5: unknown section 'mqt' (known: [mqtt], [prometheus], [line.NAME])";
    QTest::newRow("line name with a blank")
        << QString::fromStdString(kLine + "[line.a b]\n")
        << "f.ini:4: section 'line.a b': a line's name takes letters, digits, '-' and '_' (up "
           "to 64)";
    QTest::newRow("unknown key")
        << QString::fromStdString(kLine + "bauds = 9600\n")
        << "f.ini:4: unknown key 'bauds' in [line.hall] (known: port, baud, parity, stop_bits, "
           "interval, timeout, retries, module.STATION)";
    QTest::newRow("unknown mqtt key")
        << QString::fromStdString("[mqtt]\nhots = a\n" + kLine)
        << "f.ini:2: unknown key 'hots' in [mqtt] (known: host, port, prefix, discovery_prefix, "
           "client_id, username, password_file, tls, ca_file, keepalive)";
    // A plain password key is refused even next to a username, and the message names its own line,
    // 3.
    QTest::newRow("password in the file")
        << QString::fromStdString("[mqtt]\nusername = u\npassword = p\n" + kLine)
        << "f.ini:3: password: give password_file = PATH instead (the password stays out of "
           "this file)";
    QTest::newRow("a timeout past what a line needs")
        << QString::fromStdString(kLine + "timeout = 60000\n")
        << "f.ini:4: timeout: '60000' is not a whole number from 1 to 10000";
    QTest::newRow("more retries than a line needs")
        << QString::fromStdString(kLine + "retries = 10\n")
        << "f.ini:4: retries: '10' is not a whole number from 0 to 3";
    QTest::newRow("key before a section") << QString::fromStdString("port = COM3\n" + kLine)
                                          << "f.ini:1: key 'port' before any [section]";
    QTest::newRow("neither") << QString::fromStdString(kLine + "module.2 east\n")
                             << "f.ini:4: 'module.2 east' is neither [section] nor key = value";
    QTest::newRow("header without ]") << QString::fromStdString(kLine + "[mqtt\n")
                                      << "f.ini:4: '[mqtt': a section header ends with ']'";
    // A repeated section or key is reported on the repeat and points back to the line of the first
    // occurrence.
    QTest::newRow("section twice") << QString::fromStdString(kLine + "[line.hall]\nport = COM4\n")
                                   << "f.ini:4: [line.hall] again (first on line 1)";
    QTest::newRow("key twice") << QString::fromStdString(kLine + "port = COM4\n")
                               << "f.ini:4: 'port' given again in [line.hall] (first on line 2)";
    // "module.01" is read as a number, so it collides with station 1 from kLine's "module.1 =
    // east".
    QTest::newRow("duplicate station")
        << QString::fromStdString(kLine + "module.01 = west\n")
        << "f.ini:4: station 1 is already module 'east' (line 3) on line.hall";
    // Module names and ports must be unique across every line section, not only within one; the
    // message names the earlier line.
    QTest::newRow("duplicate name across lines")
        << QString::fromStdString(kLine + "[line.yard]\nport = COM4\nmodule.1 = east\n")
        << "f.ini:6: module name 'east' is already used on line 3";
    QTest::newRow("same port twice")
        << QString::fromStdString(kLine + "[line.yard]\nport = COM3\nmodule.2 = west\n")
        << "f.ini:5: port 'COM3' is already line.hall's (line 2)";
    QTest::newRow("station 0") << QString::fromStdString(kLine + "module.0 = zero\n")
                               << "f.ini:4: 'module.0': the station after 'module.' is a whole "
                                  "number from 1 to 247";
    QTest::newRow("station 248") << QString::fromStdString(kLine + "module.248 = big\n")
                                 << "f.ini:4: 'module.248': the station after 'module.' is a "
                                    "whole number from 1 to 247";
    QTest::newRow("module name with a blank")
        << QString::fromStdString(kLine + "module.2 = hall west\n")
        << "f.ini:4: module.2: the module's name 'hall west' takes letters, digits, '-' and '_' "
           "(up to 64); module.STATION = NAME, PLACE";
    QTest::newRow("baud fraction") << QString::fromStdString(kLine + "baud = 9600.5\n")
                                   << "f.ini:4: baud: '9600.5' is not a whole number from 50 to "
                                      "4000000";
    QTest::newRow("baud hex") << QString::fromStdString(kLine + "baud = 0x2580\n")
                              << "f.ini:4: baud: '0x2580' is not a whole number from 50 to "
                                 "4000000";
    QTest::newRow("parity") << QString::fromStdString(kLine + "parity = mark\n")
                            << "f.ini:4: parity: 'mark' is none of none, odd and even";
    QTest::newRow("interval exponent")
        << QString::fromStdString(kLine + "interval = 1e3\n")
        << "f.ini:4: interval: '1e3' is not a number from 0 to 86400 (seconds)";
    QTest::newRow("interval negative")
        << QString::fromStdString(kLine + "interval = -1\n")
        << "f.ini:4: interval: '-1' is not a number from 0 to 86400 (seconds)";
    QTest::newRow("mqtt port") << QString::fromStdString("[mqtt]\nport = 70000\n" + kLine)
                               << "f.ini:2: port: '70000' is not a whole number from 1 to 65535";
    QTest::newRow("tls yes") << QString::fromStdString("[mqtt]\ntls = yes\n" + kLine)
                             << "f.ini:2: tls: 'yes' is neither on nor off";
    QTest::newRow("prefix wildcard")
        << QString::fromStdString("[mqtt]\nprefix = a/#\n" + kLine)
        << "f.ini:2: prefix: 'a/#' is no topic prefix (no '+', '#', or '/' at either end)";
    // This fault belongs to the section as a whole, so it is reported on the [mqtt] header line,
    // 1, not on the password_file line.
    QTest::newRow("password file without user")
        << QString::fromStdString("[mqtt]\npassword_file = /p\n" + kLine)
        << "f.ini:1: [mqtt] has password_file but no username";
    QTest::newRow("listen without port")
        << QString::fromStdString("[prometheus]\nlisten = 127.0.0.1\n" + kLine)
        << "f.ini:2: listen: '127.0.0.1' is not HOST:PORT (port 0 to 65535; [::1]:9184 for "
           "IPv6) nor off";
    // Both missing parts are reported, each on the header line, port first and then module.
    QTest::newRow("no port, no module")
        << "[line.hall]\nbaud = 19200\n"
        << "f.ini:1: [line.hall] has no port (port = COM3, /dev/ttyUSB0, tcp://HOST:PORT)\n"
           "f.ini:1: [line.hall] has no module (module.STATION = NAME, PLACE)";
    QTest::newRow("empty value") << QString::fromStdString(kLine + "[mqtt]\nhost =\n")
                                 << "f.ini:5: host: no value";
    // Parsing goes on past each fault, so three faults give three messages in file order.
    QTest::newRow("several, in order")
        << QString::fromStdString(
               "[line.a]\nport = COM3\nbaud = fast\nmodule.1 = x\n"
               "module.01 = y\nspeed = 3\n")
        << "f.ini:3: baud: 'fast' is not a whole number from 50 to 4000000\n"
           "f.ini:5: station 1 is already module 'x' (line 4) on line.a\n"
           "f.ini:6: unknown key 'speed' in [line.a] (known: port, baud, parity, stop_bits, "
           "interval, timeout, retries, module.STATION)";
    // Control characters in a key are shown as '?' in the message; the "?\?" escape keeps the two
    // question marks from forming a trigraph.
    QTest::newRow("control characters quoted")
        << QString::fromStdString(kLine + std::string("\x01\x02 = 1\n"))
        << "f.ini:4: unknown key '?\?' in [line.hall] (known: port, baud, parity, stop_bits, "
           "interval, timeout, retries, module.STATION)";
}

// Every bad file must yield its exact messages and no config at all.
void TestServeConfig::badFile() {
    QFETCH(QString, text);
    QFETCH(QString, errors);
    const auto r = ParseConfig(text.toStdString(), "f.ini");
    QCOMPARE(Join(r.errors), errors);
    QVERIFY(!r.config);
}

// Whole-line comments start with '#' or ';', and a ';' or '#' after a blank inside a value ends
// the value.
void TestServeConfig::goodFile() {
    const std::string text =
        "# a comment\n"
        "; another\n"
        "[mqtt]\n"
        "host = broker.lan   ; the broker\n"
        "port = 8883\n"
        "prefix = site/tvm\n"
        "username = svc\n"
        "password_file = /etc/tvm84h/mqtt.pw\n"
        "tls = on\n"
        "ca_file = /etc/ssl/ca.pem\n"
        "[prometheus]\n"
        "listen = [::1]:9200\n"
        "[line.hall]\n"
        "port = COM3            ; or /dev/ttyUSB0\n"
        "baud = 19200\n"
        "parity = even\n"
        "interval = 2.5\n"
        "module.1 = hall-east, Hall east wall\n"
        "module.017 = hall_west\n"
        "[line.yard]\n"
        "port = tcp://10.0.0.5:502\n"
        "stop_bits = 2\n"
        "timeout = 800\n"
        "retries = 0\n"
        "module.3 = yard, Yard, by the gate  # comment\n";
    const auto r = ParseConfig(text, "f.ini");
    QCOMPARE(Join(r.errors), QString());
    QVERIFY(r.config);
    const Config& c = *r.config;
    QVERIFY(c.mqtt.enabled);
    QCOMPARE(c.mqtt.host, std::string("broker.lan"));
    QCOMPARE(c.mqtt.port, 8883);
    QCOMPARE(c.mqtt.prefix, std::string("site/tvm"));
    QCOMPARE(c.mqtt.username, std::string("svc"));
    QCOMPARE(c.mqtt.passwordFile, std::string("/etc/tvm84h/mqtt.pw"));
    QVERIFY(c.mqtt.tls);
    QCOMPARE(c.mqtt.caFile, std::string("/etc/ssl/ca.pem"));
    QCOMPARE(c.mqtt.keyLines.at("password_file"), 8);
    QCOMPARE(c.prometheus.host, std::string("::1"));
    QCOMPARE(c.prometheus.port, 9200);
    QCOMPARE(c.prometheus.sourceLine, 12);
    QCOMPARE(c.lines.size(), std::size_t{2});
    const auto& hall = c.lines[0];
    QCOMPARE(hall.name, std::string("hall"));
    QCOMPARE(hall.port, std::string("COM3"));
    QCOMPARE(hall.portLine, 14);
    QCOMPARE(hall.line.baud, 19200);
    QCOMPARE(hall.line.parity, Parity::Even);
    QCOMPARE(hall.intervalS, 2.5);
    QCOMPARE(hall.timeoutMs, 0);  // from the line, as the tool's without -t
    QCOMPARE(hall.modules.size(), std::size_t{2});
    QCOMPARE(hall.modules[0].station, 1);
    QCOMPARE(hall.modules[0].name, std::string("hall-east"));
    QCOMPARE(hall.modules[0].place, std::string("Hall east wall"));
    // "module.017" gives station 17 with the leading zero dropped; a module value with no comma
    // has an empty place.
    QCOMPARE(hall.modules[1].station, 17);
    QCOMPARE(hall.modules[1].name, std::string("hall_west"));
    QCOMPARE(hall.modules[1].place, std::string());
    const auto& yard = c.lines[1];
    QCOMPARE(yard.port, std::string("tcp://10.0.0.5:502"));
    // The yard section sets no baud or interval, so the defaults show: 9600 baud and 10 seconds.
    QCOMPARE(yard.line.baud, 9600);
    QCOMPARE(yard.line.stopBits, 2);
    QCOMPARE(yard.timeoutMs, 800);
    QCOMPARE(yard.retries, 0);
    QCOMPARE(yard.intervalS, 10.0);
    // Only the first comma splits name from place, so the place keeps its own comma, and the "#
    // comment" after a blank is dropped.
    QCOMPARE(yard.modules[0].place, std::string("Yard, by the gate"));

    // Without [mqtt] nothing is published; without [prometheus] /metrics is on the default.
    const auto plain = ParseConfig(kLine, "f.ini");
    QVERIFY(plain.config);
    QVERIFY(!plain.config->mqtt.enabled);
    QVERIFY(plain.config->prometheus.enabled);
    QCOMPARE(plain.config->prometheus.host, std::string("127.0.0.1"));
    QCOMPARE(plain.config->prometheus.port, 9184);
    // "listen = off" turns the /metrics endpoint off, where leaving [prometheus] out keeps it on
    // its default address.
    const auto off = ParseConfig("[prometheus]\nlisten = off\n" + kLine, "f.ini");
    QVERIFY(off.config);
    QVERIFY(!off.config->prometheus.enabled);
}

void TestServeConfig::lineEndingsAndComments() {
    // A byte order mark, Windows line ends, blanks, and a '#' inside a value (no blank
    // before it) kept.
    const auto r = ParseConfig(
        "\xEF\xBB\xBF[line.hall]\r\n  port = /dev/serial/by-id/usb-x#1  \r\nmodule.1=east\r\n",
        "f.ini");
    QCOMPARE(Join(r.errors), QString());
    // Surrounding blanks and the trailing '\r' are trimmed, while the '#' stays because no blank
    // comes before it.
    QCOMPARE(r.config->lines[0].port, std::string("/dev/serial/by-id/usb-x#1"));
    QCOMPARE(r.config->lines[0].modules[0].name, std::string("east"));
}

void TestServeConfig::unreadableAndHuge() {
    QTemporaryDir dir;
    const std::string missing = dir.filePath("none.ini").toStdString();
    // A file that cannot be opened is reported by its full path, with the system's reason in
    // parentheses.
    QCOMPARE(Join(LoadConfig(missing).errors),
             QString::fromStdString(missing + ": cannot be read (No such file or directory)"));
    const std::string huge = dir.filePath("huge.ini").toStdString();
    {
        std::ofstream out(huge);
        // kLine plus kMaxConfigBytes comment bytes goes over the bound by the length of kLine, so
        // the size refusal applies even though all of this would be comments.
        out << kLine << std::string(tvm::serve::kMaxConfigBytes, '#');
    }
    QVERIFY(Join(LoadConfig(huge).errors).endsWith("bytes; not a configuration"));
    // Many faulty lines: the first 50 listed, the rest counted.
    std::string many = kLine;
    // Each "x" line is neither a section nor key = value; 200 faults give 50 listed plus one
    // summary (51), and 200 - 50 = 150 are counted in it.
    for (int i = 0; i < 200; ++i) {
        many += "x\n";
    }
    const auto r = ParseConfig(many, "f.ini");
    QCOMPARE(r.errors.size(), std::size_t{51});
    QCOMPARE(r.errors.back(), std::string("f.ini: 150 more error(s)"));
}

// A file with errors still yields what could be read, so the checks made outside the reader
// (ports, addresses, files) report their errors in the same run; the lists merge in the order
// of the file, the file's own errors last.
void TestServeConfig::partialAndMerged() {
    const auto r = ParseConfig("[mqtt]\ncolour = red\n[line.a]\nport = serial3\nmodule.1 = a\n"
                               "[line.b]\nmodule.2 = b\n[line.c]\nport = COM4\nmodule.1 = bad name\n",
                               "f.ini");
    QVERIFY(!r.config);
    QCOMPARE(r.partial.lines.size(), std::size_t{3});
    QCOMPARE(r.partial.lines[0].port, std::string("serial3"));
    QCOMPARE(r.partial.lines[0].portLine, 4);
    QCOMPARE(r.partial.lines[1].port, std::string());
    QVERIFY(r.partial.mqtt.enabled);

    std::vector<std::string> errors = r.errors;
    // Outside messages with a line number slot in by number, "4" between 2 and 6 and "99" after
    // 10; the one without a number goes after all of them.
    tvm::serve::MergeErrors(errors,
                            {"f.ini:4: port 'serial3'", "f.ini: a file-wide one", "f.ini:99: last"},
                            "f.ini");
    QCOMPARE(Join(errors), QStringLiteral("f.ini:2: unknown key 'colour' in [mqtt] (known: host, "
                                          "port, prefix, discovery_prefix, client_id, username, "
                                          "password_file, tls, ca_file, keepalive)\n"
                                          "f.ini:4: port 'serial3'\n"
                                          "f.ini:6: [line.b] has no port (port = COM3, "
                                          "/dev/ttyUSB0, tcp://HOST:PORT)\n"
                                          "f.ini:10: module.1: the module's name 'bad name' takes "
                                          "letters, digits, '-' and '_' (up to 64); "
                                          "module.STATION = NAME, PLACE\n"
                                          "f.ini:99: last\n"
                                          "f.ini: a file-wide one"));
    // ErrorLine returns the number after "name:" only when the prefix is the given file name, and
    // 0 when there is no number or the name differs.
    QCOMPARE(tvm::serve::ErrorLine("f.ini:12: x", "f.ini"), 12);
    QCOMPARE(tvm::serve::ErrorLine("f.ini: x", "f.ini"), 0);
    QCOMPARE(tvm::serve::ErrorLine("g.ini:12: x", "f.ini"), 0);
}

// Every file the service reads (the configuration, password_file, ca_file) only when it is a
// regular file of a sane size: a FIFO would hold the service up, /dev/zero never ends, a huge
// file is no password. Each is refused at once, unread.
void TestServeConfig::namedFiles_data() {
    QTest::addColumn<QString>("reader");  // config, password, ca
    QTest::addColumn<QString>("file");    // fifo, zero, dir, missing, empty, big, good
    QTest::addColumn<QString>("why");     // the start of the refusal; empty: taken
    // Every reader gets the same six files; only the password reader has an extra empty-file row,
    // refused with "is empty".
    for (const char* reader : {"config", "password", "ca"}) {
        const auto row = [reader](const char* file, const char* why) {
            QTest::addRow("%s, %s", reader, file)
                << QString::fromLatin1(reader) << QString::fromLatin1(file)
                << QString::fromLatin1(why);
        };
        row("fifo", "not a regular file");
        row("zero", "not a regular file");
        row("dir", "not a regular file");
        row("missing", "cannot be read (No such file or directory)");
        row("big", "larger than ");
        row("good", "");
    }
    QTest::addRow("password, empty") << "password"
                                     << "empty"
                                     << "is empty";
}

void TestServeConfig::namedFiles() {
    QFETCH(QString, reader);
    QFETCH(QString, file);
    QFETCH(QString, why);
    QTemporaryDir dir;
    std::string path = dir.filePath(file).toStdString();
    // The bound depends on the reader, and the "big" file is written one byte over it so the size
    // check alone refuses it.
    const std::size_t limit = reader == "config"     ? tvm::serve::kMaxConfigBytes
                              : reader == "password" ? tvm::serve::kMaxPasswordFileBytes
                                                     : tvm::serve::kMaxCaFileBytes;
    if (file == "fifo") {
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    } else if (file == "zero") {
        // /dev/zero is a character device, so it is refused as not a regular file before anything
        // is read.
        path = "/dev/zero";
    } else if (file == "dir") {
        path = dir.path().toStdString();
    } else if (file != "missing") {
        std::ofstream out(path, std::ios::binary);
        if (file == "big") {
            out << std::string(limit + 1, 'x');  // no newline at all
        } else if (file == "good") {
            // The password file holds two lines with a Windows line end; the expected password is
            // "secret", the first line only, with its '\r' removed.
            out << (reader == "config" ? kLine : std::string("secret\r\nsecond line\n"));
        }
    }
    std::string error;
    bool taken = false;
    if (reader == "config") {
        const auto r = LoadConfig(path);
        taken = r.config.has_value();
        // LoadConfig prefixes each error with the path and ": ", so dropping path.size() + 2
        // characters leaves the reason to compare.
        error = r.errors.empty() ? std::string() : r.errors.front().substr(path.size() + 2);
    } else if (reader == "password") {
        const auto password = tvm::serve::ReadPasswordFile(path, &error);
        taken = password.has_value();
        if (taken) {
            QCOMPARE(*password, std::string("secret"));
        }
    } else {
        taken = tvm::serve::ReadRegularFile(path, limit, &error).has_value();
    }
    QCOMPARE(taken, why.isEmpty());
    // An empty "why" is a prefix of any string, so the good rows are checked only through "taken".
    QVERIFY2(QString::fromStdString(error).startsWith(why), error.c_str());
}

// A file may hold more than its size said when it was opened (it grew meanwhile; /proc's files
// say 0): all of it is read up to the bound, and past the bound it is refused.
void TestServeConfig::fileLargerThanItsSize() {
    const char* path = "/proc/self/status";
    struct stat st {};
    // The test needs a regular file that reports size 0 yet has content; without one it is skipped
    // rather than failed.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
        QSKIP("no /proc/self/status of size 0 on this system");
    }
    std::string why;
    // A bound of 65536 bytes leaves room for the whole file, and finding a field near its end
    // shows the read went on past the reported size of 0.
    const auto whole = tvm::serve::ReadRegularFile(path, 1 << 16, &why);
    QVERIFY2(whole.has_value(), why.c_str());
    QVERIFY2(whole->find("\nnonvoluntary_ctxt_switches:") != std::string::npos, whole->c_str());
    QCOMPARE(whole->back(), '\n');
    // With a 64-byte bound the same file is refused, and the message gives the bound exactly.
    QVERIFY(!tvm::serve::ReadRegularFile(path, 64, &why).has_value());
    QCOMPARE(why, std::string("larger than 64 bytes"));
}

QTEST_GUILESS_MAIN(TestServeConfig)
#include "tst_serve_config.moc"
