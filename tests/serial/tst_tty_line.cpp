// Line settings of a terminal over real pseudo-terminal pairs: what one side sets raw, both
// sides read back, rates without a termios constant included; the parity survives the pty
// through its marks.
#include "pty_pair.h"
#include "tty_line.h"

#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

using tvm::TtyLine;
using tvm::TtyParity;
using tvm::test::PtyPair;

Q_DECLARE_METATYPE(TtyLine)

namespace {

// The slave of pty, opened as a serial port is; closes on scope exit.
struct SlaveFd {
    explicit SlaveFd(const PtyPair& pty)
        : fd(::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~SlaveFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    SlaveFd(const SlaveFd&) = delete;
    SlaveFd& operator=(const SlaveFd&) = delete;
    int fd;
};

QByteArray Text(const TtyLine& line) {
    return QByteArray::number(line.baud) + ' ' + QByteArray::number(line.dataBits) +
           tvm::ParityLetter(line.parity) + QByteArray::number(line.stopBits);
}

}  // namespace

namespace QTest {
template <>
char* toString(const TtyLine& line) {
    return qstrdup(Text(line).constData());
}
}  // namespace QTest

class TtyLineTest : public QObject {
    Q_OBJECT

private slots:
    void applyThenRead_data();
    void applyThenRead();
    void rawMode();
    void markParityKeepsTheRest();
    void notATerminal();
};

void TtyLineTest::applyThenRead_data() {
    QTest::addColumn<TtyLine>("line");
    for (const std::int32_t rate : {9600, 7200, 115200}) {
        for (const TtyParity parity : {TtyParity::None, TtyParity::Odd, TtyParity::Even,
                                       TtyParity::Mark, TtyParity::Space}) {
            for (const int stopBits : {1, 2}) {
                const TtyLine line{rate, parity, stopBits, 8};
                QTest::newRow(Text(line).constData()) << line;
            }
        }
    }
}

// Each side reads what the slave was set to; a second setting replaces the first entirely.
void TtyLineTest::applyThenRead() {
    QFETCH(TtyLine, line);
    PtyPair pty;
    QVERIFY(pty.ok());
    SlaveFd slave(pty);
    QVERIFY(slave.fd >= 0);
    std::string error;
    const TtyLine other{line.baud == 9600 ? 19200 : 9600,
                        line.parity == TtyParity::Mark ? TtyParity::Even : TtyParity::Mark,
                        3 - line.stopBits, 8};
    QVERIFY2(tvm::ApplyRawTtyLine(slave.fd, other, &error), error.c_str());
    QVERIFY2(tvm::ApplyRawTtyLine(slave.fd, line, &error), error.c_str());
    QCOMPARE(tvm::ReadTtyLine(slave.fd), std::optional<TtyLine>(line));
    QCOMPARE(tvm::ReadTtyLine(pty.MasterFd()), std::optional<TtyLine>(line));
    const PtyPair::LineSettings seen = pty.Line();
    QVERIFY(seen.ok);
    QCOMPARE(seen.baud, static_cast<long>(line.baud));
    QCOMPARE(seen.parity, tvm::ParityLetter(line.parity));
    QCOMPARE(seen.stopBits, line.stopBits);
    QVERIFY(!seen.rtscts);
    QVERIFY(!seen.xonxoff);
}

// Raw: no echo, no line editing, no translation, no flow control, reads return at once; a
// pty forces 8 data bits, which is not taken as a refusal.
void TtyLineTest::rawMode() {
    PtyPair pty;
    QVERIFY(pty.ok());
    SlaveFd slave(pty);
    QVERIFY(slave.fd >= 0);
    QVERIFY(tvm::IsPseudoTerminal(slave.fd));
    QVERIFY(tvm::IsPseudoTerminal(pty.MasterFd()));
    termios cooked{};
    QCOMPARE(::tcgetattr(slave.fd, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST;
    cooked.c_cflag |= CRTSCTS;
    QCOMPARE(::tcsetattr(slave.fd, TCSANOW, &cooked), 0);

    std::string error;
    QVERIFY2(tvm::ApplyRawTtyLine(slave.fd, TtyLine{4800, TtyParity::Odd, 1, 7}, &error),
             error.c_str());
    termios t{};
    QCOMPARE(::tcgetattr(slave.fd, &t), 0);
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t{0});
    QCOMPARE(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), tcflag_t{0});
    QCOMPARE(t.c_oflag & OPOST, tcflag_t{0});
    QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t{0});
    QCOMPARE(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    QCOMPARE(int(t.c_cc[VMIN]), 0);
    QCOMPARE(int(t.c_cc[VTIME]), 0);
    QCOMPARE(tvm::ReadTtyLine(slave.fd),
             std::optional<TtyLine>(TtyLine{4800, TtyParity::Odd, 1, 8}));
    // Bytes pass unchanged in both directions.
    QVERIFY(pty.Write({'\r', 0x03, 0x11, 0xFF}));
    QTest::qWait(20);
    unsigned char got[8] = {};
    QCOMPARE(::read(slave.fd, got, sizeof(got)), ssize_t{4});
    QCOMPARE(got[0], static_cast<unsigned char>('\r'));
    QCOMPARE(got[3], static_cast<unsigned char>(0xFF));
    QCOMPARE(::write(slave.fd, "\n", 1), ssize_t{1});
    QCOMPARE(pty.Read(2, 500), tvm::ByteBuffer{'\n'});
}

// Marking a parity (as the console's serial layer does on a pty) changes only the parity.
void TtyLineTest::markParityKeepsTheRest() {
    PtyPair pty;
    QVERIFY(pty.ok());
    SlaveFd slave(pty);
    QVERIFY(slave.fd >= 0);
    std::string error;
    QVERIFY2(tvm::ApplyRawTtyLine(slave.fd, TtyLine{7200, TtyParity::None, 2, 8}, &error),
             error.c_str());
    for (const TtyParity parity : {TtyParity::Space, TtyParity::Odd, TtyParity::None}) {
        QVERIFY(tvm::MarkTtyParity(slave.fd, parity));
        QCOMPARE(tvm::ReadTtyLine(pty.MasterFd()),
                 std::optional<TtyLine>(TtyLine{7200, parity, 2, 8}));
    }
}

void TtyLineTest::notATerminal() {
    int fds[2] = {-1, -1};
    QCOMPARE(::pipe(fds), 0);
    std::string error;
    QVERIFY(!tvm::ApplyRawTtyLine(fds[0], TtyLine{}, &error));
    QVERIFY(!error.empty());
    QVERIFY(!tvm::ReadTtyLine(fds[0]).has_value());
    QVERIFY(!tvm::MarkTtyParity(fds[0], TtyParity::Even));
    QVERIFY(!tvm::IsPseudoTerminal(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    // A rate of 0 is refused before anything is set.
    PtyPair pty;
    QVERIFY(pty.ok());
    SlaveFd slave(pty);
    error.clear();
    QVERIFY(!tvm::ApplyRawTtyLine(slave.fd, TtyLine{0, TtyParity::None, 1, 8}, &error));
    QVERIFY(!error.empty());
}

QTEST_GUILESS_MAIN(TtyLineTest)
#include "tst_tty_line.moc"
