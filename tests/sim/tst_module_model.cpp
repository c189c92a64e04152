// The simulated module's request handling on virtual time: registers, exceptions,
// addressing, the reset window, restart, automatic sending, drift and the stored settings.
#include "byte_text.h"
#include "clock.h"
#include "frame_codec.h"
#include "modbus.h"
#include "module_defaults.h"
#include "module_model.h"
#include "registers.h"
#include "sim_options.h"
#include "state_file.h"
#include "steady_sensor.h"
#include "virtual_clock.h"

#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

using tvm::ByteBuffer;
using tvm::VirtualClock;
using tvm::test::Bytes;
using tvm::test::Frame;
using tvm::test::Steady;
using namespace tvm::sim;
namespace dev = tvm::device;

namespace {

QString HexOf(const std::optional<ByteBuffer>& bytes) {
    return bytes ? QString::fromStdString(tvm::codec::GetHEXString(*bytes)) : QStringLiteral("-");
}

QString Word(std::uint16_t v) {
    return QStringLiteral("%1 %2")
        .arg(v >> 8, 2, 16, QLatin1Char('0'))
        .arg(v & 0xFF, 2, 16, QLatin1Char('0'))
        .toUpper();
}

// The value of a one-register read reply, or -1 when the reply is not one.
int ValueOf(const std::optional<ByteBuffer>& reply) {
    if (!reply || reply->size() != 7 || (*reply)[1] != 0x03 || (*reply)[2] != 2 ||
        !tvm::codec::CheckCRC(*reply, 7)) {
        return -1;
    }
    return ((*reply)[3] << 8) | (*reply)[4];
}

}  // namespace

class TestModuleModel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualClock> clock_;
    std::unique_ptr<ModuleModel> model_;

    void Fresh(const ModuleSettings& settings = kFactorySettings,
               const SensorConfig& sensor = Steady()) {
        model_.reset();
        clock_ = std::make_unique<VirtualClock>(100000);
        model_ = std::make_unique<ModuleModel>(*clock_, settings, sensor);
    }
    // Sends a request, carries out what follows its reply, returns the reply.
    std::optional<ByteBuffer> Send(const ByteBuffer& frame) {
        const Outcome out = model_->Handle(frame);
        model_->Complete(out);
        return out.reply;
    }
    int Read(std::uint16_t reg, int station = 1) {
        return ValueOf(Send(Frame(QStringLiteral("%1 03 %2 00 01")
                                      .arg(station, 2, 16, QLatin1Char('0'))
                                      .arg(Word(reg)))));
    }
    std::optional<ByteBuffer> Write(std::uint16_t reg, std::uint16_t value) {
        return Send(Frame(QStringLiteral("01 06 %1 %2").arg(Word(reg), Word(value))));
    }

private slots:
    void init() { Fresh(); }

    // The simulator's identifiers: within one seed every station its own, never a value an
    // unwritten register reads; other seeds, other identifiers.
    void randomIdsTellModulesApart() {
        for (const std::uint32_t seed : {0u, 1u, 7u, 0xFFFFFFFFu}) {
            QSet<int> seen;
            for (int station = 0; station <= 255; ++station) {
                const int id = tvm::sim::RandomIdFor(seed, static_cast<std::uint16_t>(station));
                QVERIFY(id != 0x0000 && id != 0xFFFF);
                seen.insert(id);
            }
            QCOMPARE(seen.size(), 256);
        }
        QSet<int> station1;
        for (std::uint32_t seed = 0; seed < 64; ++seed) {
            station1.insert(tvm::sim::RandomIdFor(seed, 1));
        }
        QVERIFY(station1.size() > 60);
    }
    void cleanup() {
        model_.reset();
        clock_.reset();
    }

    // Frames from the module's protocol documentation and frames produced by Debian's
    // mbpoll 1.0 (libmodbus), whose replies mbpoll accepted and decoded as shown.
    void knownFrames_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("reply");
        // From the module's protocol documentation: a temperature read of station 1 and its
        // reply carrying 23.5 degC; the -0.5 temperature offset and address 5 writes, echoed.
        QTest::newRow("doc: read temperature") << "01 03 00 00 00 01 84 0A"
                                               << "01 03 02 00 EB F8 0B";
        QTest::newRow("doc: temp offset -0.5") << "01 06 00 04 FF FB C8 78"
                                               << "01 06 00 04 FF FB C8 78";
        QTest::newRow("doc: address 5") << "01 06 00 01 00 05 18 09"
                                        << "01 06 00 01 00 05 18 09";
        // mbpoll -a 1 -t 4 -r 1 -c 5: mbpoll printed 235, 1, 1, 5, 0.
        QTest::newRow("mbpoll: read 5 from 0") << "01 03 00 00 00 05 85 C9"
                                               << "01 03 0A 00 EB 00 01 00 01 00 05 00 00 A3 43";
        // mbpoll writing two values uses function 16: "Illegal function".
        QTest::newRow("mbpoll: fc 16") << "01 10 00 04 00 02 04 00 01 00 02 22 5D"
                                       << "01 90 01 8D C0";
        // mbpoll -r 11: "Illegal data address".
        QTest::newRow("mbpoll: read 0x000A") << "01 03 00 0A 00 01 A4 08"
                                             << "01 83 02 C0 F1";
        // mbpoll -t 3 (input registers, function 04): "Illegal function".
        QTest::newRow("mbpoll: fc 04") << "01 04 00 00 00 01 31 CA"
                                       << "01 84 01 82 C0";
    }
    void knownFrames() {
        QFETCH(QString, request);
        QFETCH(QString, reply);
        QCOMPARE(HexOf(Send(Bytes(request.toLatin1().constData()))), reply);
    }

    void readEachRegister_data() {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("expected");
        const ModuleSettings& f = kFactorySettings;
        QTest::newRow("temperature") << int{dev::kRegTemperature} << int{kStartTemperature};
        QTest::newRow("address") << int{dev::kRegAddress} << int{f.address};
        QTest::newRow("update time") << int{dev::kRegUpdateTime} << int{f.updateTime};
        QTest::newRow("baud code") << int{dev::kRegBaudCode} << int{f.baudCode};
        QTest::newRow("temp offset") << int{dev::kRegTempOffset} << int{f.tempOffset};
        QTest::newRow("hum offset") << int{dev::kRegHumOffset} << int{f.humOffset};
        QTest::newRow("led") << int{dev::kRegLed} << int{f.led};
        QTest::newRow("led mode") << int{dev::kRegLedMode} << int{f.ledMode};
        QTest::newRow("stop bits") << int{dev::kRegStopBits} << int{f.stopBits};
        QTest::newRow("parity") << int{dev::kRegParity} << int{f.parity};
        QTest::newRow("humidity") << int{dev::kRegHumidity} << int{kStartHumidity};
        QTest::newRow("auto send") << int{dev::kRegAutoSend} << int{f.autoSend};
        QTest::newRow("interval") << int{dev::kRegAutoSendInterval} << int{f.autoSendInterval};
        QTest::newRow("protocol") << int{dev::kRegAutoSendProtocol} << int{f.autoSendProtocol};
        QTest::newRow("random id") << int{dev::kRegRandomId} << int{f.randomId};
        QTest::newRow("sim sensor fault") << int{kRegSimSensorFault} << 0;
    }
    void readEachRegister() {
        QFETCH(int, reg);
        QFETCH(int, expected);
        QCOMPARE(Read(static_cast<std::uint16_t>(reg)), expected & 0xFFFF);
    }

    // The search probe reads five registers from 0 at station 0: consecutive registers, and
    // the reply carries the station byte of the request.
    void searchProbeReadsFiveConsecutive() {
        // Probe frame from the module's protocol documentation.
        const auto reply = Send(Bytes("00 03 00 00 00 05 84 18"));
        QVERIFY(reply);
        const ByteBuffer body(reply->begin(), reply->end() - 2);
        QCOMPARE(QString::fromStdString(tvm::codec::GetHEXString(body)),
                 QStringLiteral("00 03 0A 00 EB 00 01 00 01 00 05 00 00"));
        QVERIFY(tvm::codec::CheckCRC(*reply, static_cast<std::int16_t>(reply->size())));
    }

    void exceptions_data() {
        QTest::addColumn<QString>("request");  // without CRC
        QTest::addColumn<int>("code");
        QTest::newRow("quantity 0") << "01 03 00 00 00 00" << 3;
        QTest::newRow("quantity 126") << "01 03 00 00 00 7E" << 3;
        QTest::newRow("read range crosses a gap") << "01 03 00 00 00 0B" << 2;
        QTest::newRow("read past 0xFFFF") << "01 03 FF FF 00 02" << 2;
        QTest::newRow("read unknown 0x0011") << "01 03 00 11 00 01" << 2;
        QTest::newRow("read restart register") << "01 03 00 25 00 01" << 2;
        QTest::newRow("read reset register") << "01 03 01 09 00 01" << 2;
        QTest::newRow("read request 7 bytes") << "01 03 00 00 00 01 00" << 3;
        QTest::newRow("write temperature") << "01 06 00 00 00 01" << 2;
        QTest::newRow("write humidity") << "01 06 00 0B 00 01" << 2;
        QTest::newRow("write random id") << "01 06 00 21 12 34" << 2;
        QTest::newRow("write unknown") << "01 06 02 00 00 01" << 2;
        QTest::newRow("address 0") << "01 06 00 01 00 00" << 3;
        QTest::newRow("address 248") << "01 06 00 01 00 F8" << 3;
        QTest::newRow("update time 0") << "01 06 00 02 00 00" << 3;
        QTest::newRow("baud code 0") << "01 06 00 03 00 00" << 3;
        QTest::newRow("baud code 1") << "01 06 00 03 00 01" << 3;
        QTest::newRow("baud code 8 (43000)") << "01 06 00 03 00 08" << 3;
        QTest::newRow("baud code 12") << "01 06 00 03 00 0C" << 3;
        QTest::newRow("temp offset 12.8") << "01 06 00 04 00 80" << 3;
        QTest::newRow("hum offset -12.9") << "01 06 00 05 FF 7F" << 3;
        QTest::newRow("led 2") << "01 06 00 06 00 02" << 3;
        QTest::newRow("led mode 3") << "01 06 00 07 00 03" << 3;
        QTest::newRow("stop bits 2") << "01 06 00 08 00 02" << 3;
        QTest::newRow("parity 3") << "01 06 00 09 00 03" << 3;
        QTest::newRow("auto send 2") << "01 06 00 0E 00 02" << 3;
        QTest::newRow("protocol 2") << "01 06 00 10 00 02" << 3;
        QTest::newRow("restart, wrong guard") << "01 06 00 25 00 01" << 3;
        QTest::newRow("reset, wrong guard") << "01 06 01 09 55 AA" << 3;
        QTest::newRow("sensor switch 2") << "01 06 7F 00 00 02" << 3;
        QTest::newRow("write request 9 bytes") << "01 06 00 04 00 01 00" << 3;
        QTest::newRow("function 16") << "01 10 00 04 00 01 02 00 05" << 1;
        QTest::newRow("function 2B") << "01 2B 0E 01 00" << 1;
        QTest::newRow("function 00, station 0") << "00 00 00 00" << 1;
    }
    void exceptions() {
        QFETCH(QString, request);
        QFETCH(int, code);
        const ModuleSettings before = model_->Settings();
        const ByteBuffer frame = Frame(request);
        const auto reply = Send(frame);
        QVERIFY(reply);
        QCOMPARE(reply->size(), std::size_t{5});
        QCOMPARE((*reply)[0], frame[0]);
        QCOMPARE((*reply)[1], static_cast<std::uint8_t>(frame[1] | 0x80));
        QCOMPARE(int{(*reply)[2]}, code);
        QVERIFY(tvm::codec::CheckCRC(*reply, 5));
        QVERIFY(model_->Settings() == before);  // a refused write changes nothing
        QCOMPARE(model_->ActiveLine(), LineSettings{});
    }

    void addressing_data() {
        QTest::addColumn<QString>("frame");  // complete frame
        QTest::addColumn<bool>("answered");
        const auto crc = [](const char* t) { return HexOf(Frame(QLatin1String(t))); };
        QTest::newRow("own station 1") << crc("01 03 00 01 00 01") << true;
        QTest::newRow("station 0") << crc("00 03 00 01 00 01") << true;
        QTest::newRow("station 2") << crc("02 03 00 01 00 01") << false;
        QTest::newRow("station 247") << crc("F7 03 00 01 00 01") << false;
        QTest::newRow("station 2, unknown function") << crc("02 2B 00 00") << false;
        QTest::newRow("bad CRC") << "01 03 00 00 00 01 84 0B" << false;
        QTest::newRow("CRC swapped") << "01 03 00 00 00 01 0A 84" << false;
        QTest::newRow("three bytes") << crc("01") << false;
        QTest::newRow("empty") << "" << false;
    }
    void addressing() {
        QFETCH(QString, frame);
        QFETCH(bool, answered);
        const ByteBuffer bytes = Bytes(frame.toLatin1().constData());
        const auto reply = Send(bytes);
        QCOMPARE(reply.has_value(), answered);
        if (answered) {
            QCOMPARE((*reply)[0], bytes[0]);
        }
    }

    // A new address is in force at once: the echo still carries the old station byte.
    void addressChangeTakesEffectAtOnce() {
        const auto echo = Write(dev::kRegAddress, 7);
        QCOMPARE(HexOf(echo), HexOf(Frame(QStringLiteral("01 06 00 01 00 07"))));
        QCOMPARE(Read(dev::kRegAddress, 1), -1);  // no reply at 1 any more
        QCOMPARE(Read(dev::kRegAddress, 7), 7);
        QCOMPARE(Read(dev::kRegAddress, 0), 7);
    }

    void writeAndReadBack_data() {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("value");
        QTest::newRow("address 247") << int{dev::kRegAddress} << 247;
        QTest::newRow("update time 300") << int{dev::kRegUpdateTime} << 300;
        QTest::newRow("update time 65535") << int{dev::kRegUpdateTime} << 65535;
        QTest::newRow("baud code 2") << int{dev::kRegBaudCode} << 2;
        QTest::newRow("baud code 11") << int{dev::kRegBaudCode} << 11;
        QTest::newRow("temp offset -12.8") << int{dev::kRegTempOffset} << 0xFF80;
        QTest::newRow("temp offset 12.7") << int{dev::kRegTempOffset} << 127;
        QTest::newRow("hum offset -0.5") << int{dev::kRegHumOffset} << 0xFFFB;
        QTest::newRow("led off") << int{dev::kRegLed} << 0;
        QTest::newRow("led mode 2") << int{dev::kRegLedMode} << 2;
        QTest::newRow("stop bits 2") << int{dev::kRegStopBits} << 1;
        QTest::newRow("parity even") << int{dev::kRegParity} << 2;
        QTest::newRow("auto send on") << int{dev::kRegAutoSend} << 1;
        QTest::newRow("interval 0") << int{dev::kRegAutoSendInterval} << 0;
        QTest::newRow("interval 65535") << int{dev::kRegAutoSendInterval} << 65535;
        QTest::newRow("protocol 2") << int{dev::kRegAutoSendProtocol} << 1;
    }
    void writeAndReadBack() {
        QFETCH(int, reg);
        QFETCH(int, value);
        QSignalSpy changed(model_.get(), &ModuleModel::SettingsChanged);
        const ByteBuffer request = Frame(QStringLiteral("01 06 %1 %2")
                                             .arg(Word(static_cast<std::uint16_t>(reg)),
                                                  Word(static_cast<std::uint16_t>(value))));
        QCOMPARE(HexOf(Send(request)), HexOf(request));  // the echo
        QCOMPARE(changed.count(), 1);
        const int station = reg == dev::kRegAddress ? value : 1;
        QCOMPARE(Read(static_cast<std::uint16_t>(reg), station), value);
    }

    void offsetsApplyToLiveValues() {
        QVERIFY(Write(dev::kRegTempOffset, 0xFFFB));  // -0.5
        QVERIFY(Write(dev::kRegHumOffset, 12));       // +1.2
        QCOMPARE(Read(dev::kRegTemperature), kStartTemperature - 5);
        QCOMPARE(Read(dev::kRegHumidity), kStartHumidity + 12);
        QVERIFY(Write(dev::kRegTempOffset, 0xFF80));  // -12.8
        QCOMPARE(Read(dev::kRegTemperature), kStartTemperature - 128);
    }

    // A faulty sensor reads -2048 (F8 00) in both live registers, offsets not applied; the
    // switch is the command-line option or register 0x7F00.
    void sensorError_data() {
        QTest::addColumn<bool>("byOption");
        QTest::newRow("option") << true;
        QTest::newRow("register 0x7F00") << false;
    }
    void sensorError() {
        QFETCH(bool, byOption);
        SensorConfig sensor = Steady();
        sensor.fault = byOption;
        ModuleSettings settings = kFactorySettings;
        settings.tempOffset = 10;
        Fresh(settings, sensor);
        if (!byOption) {
            QCOMPARE(Read(dev::kRegTemperature), kStartTemperature + 10);
            QVERIFY(Write(kRegSimSensorFault, 1));
        }
        QCOMPARE(Read(kRegSimSensorFault), 1);
        QCOMPARE(HexOf(Send(Frame(QStringLiteral("01 03 00 00 00 01")))),
                 HexOf(Frame(QStringLiteral("01 03 02 F8 00"))));
        QCOMPARE(Read(dev::kRegHumidity), 0xF800);
        QVERIFY(Write(kRegSimSensorFault, 0));
        QCOMPARE(Read(dev::kRegTemperature), kStartTemperature + 10);
    }

    // Baud code, parity and stop bits are stored at once but come into force only when the
    // module restarts; the restart's echo leaves before the restart.
    void lineSettingsTakeEffectAfterRestart() {
        QVERIFY(Write(dev::kRegBaudCode, 6));  // 19200
        QVERIFY(Write(dev::kRegParity, 2));    // even
        QVERIFY(Write(dev::kRegStopBits, 1));  // 2
        QCOMPARE(model_->ActiveLine(), LineSettings{});
        QCOMPARE(Read(dev::kRegBaudCode), 6);

        const ByteBuffer restart =
            Frame(QStringLiteral("01 06 00 25 %1").arg(Word(dev::kRestartGuard)));
        const Outcome out = model_->Handle(restart);
        QCOMPARE(HexOf(out.reply), HexOf(restart));
        QVERIFY(out.after == AfterReply::kRestart);
        QCOMPARE(model_->ActiveLine(), LineSettings{});  // not before the echo has left
        model_->Complete(out);
        const LineSettings expected{19200, Parity::Even, 2, 8};
        QCOMPARE(model_->ActiveLine(), expected);
    }

    // The reset is accepted less than 2 s after power-up or restart; it echoes the request
    // and brings back 9600 8N1 and address 1 at once. Later it is refused with exception 04.
    void resetWindow_data() {
        QTest::addColumn<bool>("viaRestart");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("accepted");
        for (const bool viaRestart : {false, true}) {
            const char* from = viaRestart ? "restart" : "power-up";
            QTest::addRow("%s + 0 ms", from) << viaRestart << 0 << true;
            QTest::addRow("%s + 1999 ms", from) << viaRestart << 1999 << true;
            QTest::addRow("%s + 2000 ms", from) << viaRestart << 2000 << false;
            QTest::addRow("%s + 60 s", from) << viaRestart << 60000 << false;
        }
    }
    void resetWindow() {
        QFETCH(bool, viaRestart);
        QFETCH(int, waitMs);
        QFETCH(bool, accepted);
        ModuleSettings settings = kFactorySettings;
        settings.address = 9;
        settings.baudCode = 6;
        settings.parity = 1;
        settings.stopBits = 1;
        Fresh(settings);
        const LineSettings before = model_->ActiveLine();
        QCOMPARE(before.baud, 19200);
        if (viaRestart) {
            clock_->Advance(30000);
            QVERIFY(!model_->ResetWindowOpen());
            QVERIFY(Send(Frame(QStringLiteral("09 06 00 25 %1").arg(Word(dev::kRestartGuard)))));
        }
        clock_->Advance(static_cast<std::uint32_t>(waitMs));
        const ByteBuffer reset =
            Frame(QStringLiteral("00 06 01 09 %1").arg(Word(dev::kResetGuard)));
        const auto reply = Send(reset);
        if (accepted) {
            QCOMPARE(HexOf(reply), HexOf(reset));
            QCOMPARE(model_->ActiveLine(), LineSettings{});
            QCOMPARE(model_->Settings().address, dev::kResetAddress);
            QCOMPARE(model_->Settings().baudCode, dev::kResetBaudCode);
            QCOMPARE(model_->Settings().parity, dev::kResetParity);
            QCOMPARE(model_->Settings().stopBits, dev::kResetStopBits);
        } else {
            QCOMPARE(HexOf(reply), HexOf(Frame(QStringLiteral("00 86 04"))));
            QCOMPARE(model_->ActiveLine(), before);
            QCOMPARE(model_->Settings().address, std::uint16_t{9});
        }
    }

    // Automatic sending: on with an interval above 0 s, one frame per interval from the
    // module's address; changes to on/off and interval apply at once.
    void autoSend() {
        QSignalSpy frames(model_.get(), &ModuleModel::Unsolicited);
        QVERIFY(Write(dev::kRegAutoSendInterval, 2));
        clock_->Advance(10000);
        QCOMPARE(frames.count(), 0);  // still off

        QVERIFY(Write(dev::kRegAutoSend, 1));
        clock_->Advance(1999);
        QCOMPARE(frames.count(), 0);
        clock_->Advance(1);
        QCOMPARE(frames.count(), 1);
        clock_->Advance(6000);
        QCOMPARE(frames.count(), 4);
        const auto frame = frames.at(0).at(0).value<ByteBuffer>();
        // addr 03 04, temperature 23.5, humidity 56.2, CRC.
        QCOMPARE(HexOf(frame), HexOf(Frame(QStringLiteral("01 03 04 00 EB 02 32"))));

        QVERIFY(Write(dev::kRegAutoSendProtocol, 1));
        clock_->Advance(2000);
        QCOMPARE(frames.count(), 5);
        const auto text = frames.at(4).at(0).value<ByteBuffer>();
        QCOMPARE(
            QByteArray(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size())),
            QByteArray("T=23.5,H=56.2\r\n"));

        QVERIFY(Write(dev::kRegAutoSendInterval, 0));  // 0 switches it off
        clock_->Advance(60000);
        QCOMPARE(frames.count(), 5);
        QVERIFY(Write(dev::kRegAutoSendInterval, 1));
        clock_->Advance(1000);
        QCOMPARE(frames.count(), 6);
        QVERIFY(Write(dev::kRegAutoSend, 0));
        clock_->Advance(60000);
        QCOMPARE(frames.count(), 6);
    }

    void autoSendFrameFormats_data() {
        QTest::addColumn<bool>("fault");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("expected");
        QTest::newRow("protocol 1, sensor fault")
            << true << 0 << HexOf(Frame(QStringLiteral("05 03 04 F8 00 F8 00")));
        QTest::newRow("protocol 2, sensor fault")
            << true << 1 << "54 3D 45 72 72 2C 48 3D 45 72 72 0D 0A";
        // -0.5 degC: "T=-0.5".
        QTest::newRow("protocol 2, below zero")
            << false << 1 << "54 3D 2D 30 2E 35 2C 48 3D 35 36 2E 32 0D 0A";
    }
    void autoSendFrameFormats() {
        QFETCH(bool, fault);
        QFETCH(int, protocol);
        QFETCH(QString, expected);
        ModuleSettings settings = kFactorySettings;
        settings.address = 5;
        settings.autoSendProtocol = static_cast<std::uint16_t>(protocol);
        SensorConfig sensor = Steady();
        sensor.fault = fault;
        sensor.temperature = -5;
        Fresh(settings, sensor);
        QCOMPARE(HexOf(model_->AutoSendFrame()), expected);
    }

    // The restart begins the automatic-sending interval afresh.
    void restartRestartsAutoSendInterval() {
        ModuleSettings settings = kFactorySettings;
        settings.autoSend = 1;
        settings.autoSendInterval = 5;
        Fresh(settings);
        QSignalSpy frames(model_.get(), &ModuleModel::Unsolicited);
        clock_->Advance(4000);
        QVERIFY(Send(Frame(QStringLiteral("01 06 00 25 %1").arg(Word(dev::kRestartGuard)))));
        clock_->Advance(4999);
        QCOMPARE(frames.count(), 0);
        clock_->Advance(1);
        QCOMPARE(frames.count(), 1);
    }

    // Drift: a bounded walk of at most one tenth per measurement, one measurement per update
    // time; deterministic for a seed.
    void driftIsSlowBoundedAndSeeded() {
        SensorConfig sensor;
        sensor.seed = 42;
        ModuleSettings settings = kFactorySettings;
        settings.updateTime = 2;
        Fresh(settings, sensor);
        std::vector<int> temps;
        int humMin = 100000;
        int humMax = -100000;
        for (int s = 0; s < 4 * 3600; ++s) {  // 4 h, one read per second
            clock_->Advance(1000);
            temps.push_back(Read(dev::kRegTemperature));
            const int h = Read(dev::kRegHumidity);
            humMin = std::min(humMin, h);
            humMax = std::max(humMax, h);
        }
        std::set<int> distinct;
        for (std::size_t i = 1; i < temps.size(); ++i) {
            QVERIFY2(std::abs(temps[i] - temps[i - 1]) <= 1, "more than 0.1 degC per 2 s");
            if (i % 2 == 0) {  // odd seconds after start bring no measurement
                QCOMPARE(temps[i], temps[i - 1]);
            }
            QVERIFY(std::abs(temps[i] - kStartTemperature) <= kTemperatureDriftSpan);
            distinct.insert(temps[i]);
        }
        QVERIFY2(distinct.size() >= 10, "the temperature hardly moves");
        QVERIFY(humMin >= kStartHumidity - kHumidityDriftSpan);
        QVERIFY(humMax <= kStartHumidity + kHumidityDriftSpan);
        QVERIFY(humMax > humMin);

        // Same seed, same readings.
        Fresh(settings, sensor);
        clock_->Advance(600000);
        const int again = Read(dev::kRegTemperature);
        QCOMPARE(again, temps[599]);
    }

    void stateFileRoundTrip() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QString error;
        auto loaded = LoadState(path, &error);  // no file yet: factory settings
        QVERIFY(loaded);
        QVERIFY(*loaded == kFactorySettings);

        ModuleSettings s = kFactorySettings;
        s.address = 17;
        s.tempOffset = -128;
        s.baudCode = 11;
        s.parity = 2;
        s.autoSendInterval = 65535;
        s.randomId = 0xBEEF;
        QVERIFY2(SaveState(path, s, &error), qPrintable(error));
        loaded = LoadState(path, &error);
        QVERIFY2(loaded, qPrintable(error));
        QVERIFY(*loaded == s);
    }

    void stateFileRejectsBadContent_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("address=3");
        QTest::newRow("array") << QByteArray("[1, 2]");
        QTest::newRow("address 0") << QByteArray(R"({"address": 0})");
        QTest::newRow("address text") << QByteArray(R"({"address": "3"})");
        QTest::newRow("fraction") << QByteArray(R"({"updateTime": 1.5})");
        QTest::newRow("baud code 8") << QByteArray(R"({"baudCode": 8})");
        QTest::newRow("offset 200") << QByteArray(R"({"tempOffset": 200})");
        QTest::newRow("huge") << QByteArray(R"({"randomId": 1e300})");
    }
    void stateFileRejectsBadContent() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QString error;
        QVERIFY(!LoadState(path, &error));
        QVERIFY(error.contains(path));
    }

    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");  // -1: parsed
        QTest::newRow("defaults") << QStringList{} << -1;
        QTest::newRow("help") << QStringList{"--help"} << 0;
        QTest::newRow("baud 43000") << QStringList{"--baud", "43000"} << 2;
        QTest::newRow("baud 300") << QStringList{"--baud", "300"} << 2;
        QTest::newRow("address 0") << QStringList{"--address", "0"} << 2;
        QTest::newRow("parity x") << QStringList{"--parity", "x"} << 2;
        QTest::newRow("com 0") << QStringList{"--com", "0"} << 2;
        QTest::newRow("device and port dir")
            << QStringList{"--device", "/dev/null", "--port-dir", "/tmp"} << 2;
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2;
        QTest::newRow("temperature nan") << QStringList{"--temperature", "nan"} << 2;
        QTest::newRow("stray argument") << QStringList{"COM1"} << 2;
        // Numbers outside the grammar, fractions where a whole number is asked for, and 0x
        // where no raw register value is.
        QTest::newRow("address 0x10") << QStringList{"--address", "0x10"} << 2;
        QTest::newRow("address 2.5") << QStringList{"--address", "2.5"} << 2;
        QTest::newRow("address empty") << QStringList{"--address", ""} << 2;
        QTest::newRow("temperature inf") << QStringList{"--temperature", "inf"} << 2;
        QTest::newRow("temperature 1e1") << QStringList{"--temperature", "1e1"} << 2;
        QTest::newRow("temperature 125.06 rounds past the top")
            << QStringList{"--temperature", "125.06"} << 2;
        QTest::newRow("humidity -nan") << QStringList{"--humidity", "-nan"} << 2;
        QTest::newRow("seed 0x10") << QStringList{"--seed", "0x10"} << 2;
        QTest::newRow("split 2.5") << QStringList{"--split", "2.5"} << 2;
        QTest::newRow("reply delay inf") << QStringList{"--reply-delay", "inf"} << 2;
        QTest::newRow("baud 0x2580") << QStringList{"--baud", "0x2580"} << 2;
        QTest::newRow("stop bits 1.5") << QStringList{"--stop-bits", "1.5"} << 2;
        QTest::newRow("com 0x1") << QStringList{"--com", "0x1"} << 2;
        QTest::newRow("random id 65536") << QStringList{"--random-id", "65536"} << 2;
        QTest::newRow("random id 0x10000") << QStringList{"--random-id", "0x10000"} << 2;
        QTest::newRow("random id 0x alone") << QStringList{"--random-id", "0x"} << 2;
        QTest::newRow("random id -0x1") << QStringList{"--random-id", "-0x1"} << 2;
    }
    void options() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        args.prepend(QStringLiteral("tvm84h-sim"));
        const ParseResult r = ParseOptions(args);
        QCOMPARE(r.options.has_value(), exitCode == -1);
        if (exitCode >= 0) {
            QCOMPARE(r.exitCode, exitCode);
            QVERIFY(!r.text.isEmpty());
        }
        if (exitCode == 2) {
            // The refusal names what was refused: the option, or the stray argument.
            const QString what =
                args[1].startsWith(QStringLiteral("--")) ? args[1].mid(2) : args[1];
            QVERIFY2(r.text.contains(what), qPrintable(r.text));
        }
    }

    // Every number an option takes means one thing: decimal, a leading zero too; whole
    // numbers as typed, tenths rounded half to even; 0x only for the raw register value.
    void optionNumbers_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("field");
        QTest::addColumn<qint64>("value");
        QTest::newRow("address 010 is ten") << QStringList{"--address", "010"} << "address" << 10LL;
        QTest::newRow("address 17.0") << QStringList{"--address", "17.0"} << "address" << 17LL;
        QTest::newRow("address with blanks")
            << QStringList{"--address", " +5 "} << "address" << 5LL;
        QTest::newRow("com 03") << QStringList{"--com", "03"} << "com" << 3LL;
        QTest::newRow("seed 0123") << QStringList{"--seed", "0123"} << "seed" << 123LL;
        QTest::newRow("seed 4294967295")
            << QStringList{"--seed", "4294967295"} << "seed" << 4294967295LL;
        QTest::newRow("baud 09600") << QStringList{"--baud", "09600"} << "baud" << 5LL;
        QTest::newRow("protocol 2.0") << QStringList{"--protocol", "2.0"} << "protocol" << 1LL;
        QTest::newRow("split gap 010") << QStringList{"--split-gap", "010"} << "split-gap" << 10LL;
        QTest::newRow("temperature 0.25 to even")
            << QStringList{"--temperature", "0.25"} << "temperature" << 2LL;
        QTest::newRow("temperature 0.35 to even")
            << QStringList{"--temperature", "0.35"} << "temperature" << 4LL;
        QTest::newRow("temperature -3.25 to even")
            << QStringList{"--temperature", "-3.25"} << "temperature" << -32LL;
        QTest::newRow("temperature 010.5")
            << QStringList{"--temperature", "010.5"} << "temperature" << 105LL;
        QTest::newRow("temperature 125.04 rounds to the top")
            << QStringList{"--temperature", "125.04"} << "temperature" << 1250LL;
        QTest::newRow("humidity 56.25 to even")
            << QStringList{"--humidity", "56.25"} << "humidity" << 562LL;
        QTest::newRow("humidity .5") << QStringList{"--humidity", ".5"} << "humidity" << 5LL;
        QTest::newRow("random id 0x1234")
            << QStringList{"--random-id", "0x1234"} << "random-id" << 0x1234LL;
        QTest::newRow("random id 0XfFfF")
            << QStringList{"--random-id", "0XfFfF"} << "random-id" << 0xFFFFLL;
        QTest::newRow("random id 010 is ten")
            << QStringList{"--random-id", "010"} << "random-id" << 10LL;
    }
    void optionNumbers() {
        QFETCH(QStringList, args);
        QFETCH(QString, field);
        QFETCH(qint64, value);
        args.prepend(QStringLiteral("tvm84h-sim"));
        const ParseResult r = ParseOptions(args);
        QVERIFY2(r.options, qPrintable(r.text));
        const SimOptions& o = *r.options;
        const std::map<QString, qint64> fields{
            {"address", o.address.value_or(0)},
            {"com", o.com},
            {"seed", o.sensor.seed},
            {"baud", o.baudCode.value_or(0)},
            {"protocol", o.autoSendProtocol.value_or(0)},
            {"split-gap", o.server.faults.splitGapMs},
            {"temperature", o.sensor.temperature},
            {"humidity", o.sensor.humidity},
            {"random-id", o.randomId.value_or(0)},
        };
        QCOMPARE(fields.at(field), value);
    }

    void optionsOverrideStoredSettings() {
        const ParseResult r = ParseOptions({"tvm84h-sim",
                                            "--address",
                                            "12",
                                            "--baud",
                                            "19200",
                                            "--parity",
                                            "even",
                                            "--stop-bits",
                                            "2",
                                            "--random-id",
                                            "0x1234",
                                            "--auto-send",
                                            "3",
                                            "--protocol",
                                            "2",
                                            "--temperature",
                                            "-3.25",
                                            "--humidity",
                                            "80",
                                            "--seed",
                                            "9",
                                            "--no-drift",
                                            "--sensor-error",
                                            "--mismatch",
                                            "noise",
                                            "--reply-delay",
                                            "50",
                                            "--split",
                                            "3",
                                            "--split-gap",
                                            "7",
                                            "--noise-before",
                                            "2",
                                            "--bad-crc",
                                            "--no-reply",
                                            "--exception",
                                            "4",
                                            "--echo"});
        QVERIFY2(r.options, qPrintable(r.text));
        const SimOptions& o = *r.options;
        const ModuleSettings s = ApplyOverrides(kFactorySettings, o);
        QCOMPARE(s.address, std::uint16_t{12});
        QCOMPARE(s.baudCode, std::uint16_t{6});
        QCOMPARE(s.parity, std::uint16_t{2});
        QCOMPARE(s.stopBits, std::uint16_t{1});
        QCOMPARE(s.randomId, std::uint16_t{0x1234});
        QCOMPARE(s.autoSend, std::uint16_t{1});
        QCOMPARE(s.autoSendInterval, std::uint16_t{3});
        QCOMPARE(s.autoSendProtocol, std::uint16_t{1});
        QCOMPARE(o.sensor.temperature, std::int16_t{-32});  // -3.25: half to even
        QCOMPARE(o.sensor.humidity, std::int16_t{800});
        QCOMPARE(o.sensor.seed, std::uint32_t{9});
        QVERIFY(!o.sensor.drift);
        QVERIFY(o.sensor.fault);
        QVERIFY(o.server.mismatch == MismatchMode::kNoise);
        QCOMPARE(o.server.faults.replyDelayMs, 50);
        QCOMPARE(o.server.faults.splitParts, 3);
        QCOMPARE(o.server.faults.splitGapMs, 7);
        QCOMPARE(o.server.faults.noiseBefore, 2);
        QVERIFY(o.server.faults.badCrc);
        QVERIFY(o.server.faults.noReply);
        QCOMPARE(int{o.server.faults.exception}, 4);
        QVERIFY(o.server.echo);
    }
};

QTEST_GUILESS_MAIN(TestModuleModel)
#include "tst_module_model.moc"
