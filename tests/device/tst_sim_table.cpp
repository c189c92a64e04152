// The simulator and the register table agree: for every register of the table, the
// simulated module reads what the table says it can read, takes exactly the table's write
// range (the ends succeed, one beyond gets exception 03, a read-only register 02, a command
// only its guard value), stores the value where a read finds it and nowhere else, and
// applies at the restart exactly the registers the table marks "after a restart".
// Requests and replies go through the device library's frame builder and reply finder, as
// the console's would.
#include "clock.h"
#include "modbus.h"
#include "module_defaults.h"
#include "module_model.h"
#include "registers.h"
#include "values.h"
#include "virtual_clock.h"

#include <QTest>

#include <algorithm>
#include <map>
#include <memory>

using tvm::VirtualClock;
using namespace tvm::sim;
namespace dev = tvm::device;

class TestSimTable : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualClock> clock_;
    std::unique_ptr<ModuleModel> model_;

    void Fresh(bool sensorFault = false) {
        model_.reset();
        clock_ = std::make_unique<VirtualClock>(100000);
        SensorConfig sensor;
        sensor.drift = false;
        sensor.fault = sensorFault;
        model_ = std::make_unique<ModuleModel>(*clock_, kFactorySettings, sensor);
    }
    // Sends the request to the broadcast station, carries out what follows the reply and
    // returns the reply as the device library finds it.
    dev::Reply Send(const dev::Request& request) {
        const Outcome out = model_->Handle(dev::EncodeRequest(request));
        model_->Complete(out);
        if (!out.reply) {
            return {};
        }
        const dev::Reply reply = dev::FindReply(*out.reply, request);
        return reply.length == out.reply->size() ? reply : dev::Reply{};
    }
    // The register's value, or -1 when the read draws no value.
    int Read(std::uint16_t reg) {
        const dev::Reply reply = Send(dev::ReadRequest(0, reg));
        return reply.kind == dev::ReplyKind::Values ? reply.values.at(0) : -1;
    }
    // The stored registers of the table as a read finds them (-1: none); not the live
    // readings, which the offsets move.
    std::map<std::uint16_t, int> ReadStored() {
        std::map<std::uint16_t, int> values;
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            if (!spec.measured) {
                values[spec.address] = Read(spec.address);
            }
        }
        return values;
    }

private slots:
    void cleanup() {
        model_.reset();
        clock_.reset();
    }

    void writeRange_data() {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("exception");  // 0: the write is echoed
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            const std::string name(spec.name);
            const auto row = [&](const char* what, int value, int exception) {
                QTest::addRow("%s %s (%d)", name.c_str(), what, value)
                    << int{spec.address} << value << exception;
            };
            switch (spec.access) {
                case dev::Access::Read:
                    row("read only", 0, dev::kExIllegalAddress);
                    row("read only", 1, dev::kExIllegalAddress);
                    break;
                case dev::Access::Command:
                    row("guard", spec.min, 0);
                    row("guard - 1", spec.min - 1, dev::kExIllegalValue);
                    row("guard + 1", spec.min + 1, dev::kExIllegalValue);
                    row("zero", 0, dev::kExIllegalValue);
                    break;
                case dev::Access::ReadWrite:
                    if (spec.scale == dev::Scale::Choice) {
                        // Every code up to one past the highest: the gaps (baud codes 0, 1
                        // and 8) are refused like the codes beyond the list.
                        const auto top =
                            std::max_element(spec.choices.begin(), spec.choices.end(),
                                             [](const dev::Choice& a, const dev::Choice& b) {
                                                 return a.code < b.code;
                                             });
                        for (int code = 0; code <= top->code + 1; ++code) {
                            const bool listed = std::any_of(
                                spec.choices.begin(), spec.choices.end(),
                                [code](const dev::Choice& c) { return c.code == code; });
                            row(listed ? "code" : "not a code", code,
                                listed ? 0 : dev::kExIllegalValue);
                        }
                    } else {
                        const int lo = spec.isSigned ? -32768 : 0;
                        const int hi = spec.isSigned ? 32767 : 0xFFFF;
                        row("min", spec.min, 0);
                        row("max", spec.max, 0);
                        if (spec.min - 1 >= lo) {
                            row("min - 1", spec.min - 1, dev::kExIllegalValue);
                        }
                        if (spec.max + 1 <= hi) {
                            row("max + 1", spec.max + 1, dev::kExIllegalValue);
                        }
                    }
                    break;
            }
        }
    }
    void writeRange() {
        QFETCH(int, reg);
        QFETCH(int, value);
        QFETCH(int, exception);
        Fresh();
        const auto raw = static_cast<std::uint16_t>(value);
        const auto reg16 = static_cast<std::uint16_t>(reg);
        std::map<std::uint16_t, int> before = ReadStored();
        const dev::Reply reply = Send(dev::WriteRequest(0, reg16, raw));
        if (exception != 0) {
            QCOMPARE(reply.kind, dev::ReplyKind::Exception);
            QCOMPARE(int{reply.exception}, exception);
            return;
        }
        QCOMPARE(reply.kind, dev::ReplyKind::Echo);
        QCOMPARE(reply.values.at(0), raw);
        if (dev::FindRegister(reg16)->access == dev::Access::ReadWrite) {
            // The value is where a read finds it, and nowhere else.
            before[reg16] = raw;
            QCOMPARE(ReadStored(), before);
        }
    }

    // Every register but a command can be read; a command register answers exception 02.
    void readsFollowTheTable() {
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            Fresh();
            const dev::Reply reply = Send(dev::ReadRequest(0, spec.address));
            const bool command = spec.access == dev::Access::Command;
            QVERIFY2(reply.kind == (command ? dev::ReplyKind::Exception : dev::ReplyKind::Values),
                     spec.name.data());
            if (command) {
                QCOMPARE(int{reply.exception}, int{dev::kExIllegalAddress});
            }
        }
    }

    void measuredRegistersShowTheSensor_data() {
        QTest::addColumn<bool>("fault");
        QTest::newRow("healthy") << false;
        QTest::newRow("faulty") << true;
    }
    void measuredRegistersShowTheSensor() {
        QFETCH(bool, fault);
        Fresh(fault);
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            if (!spec.measured) {
                continue;
            }
            const std::int16_t start =
                spec.address == dev::kRegTemperature ? kStartTemperature : kStartHumidity;
            const int raw = Read(spec.address);
            QVERIFY(raw >= 0);
            QCOMPARE(dev::FormatValue(spec, static_cast<std::uint16_t>(raw)),
                     fault ? std::string("Err") : dev::FormatTenths(start));
        }
    }

    // A write changes the line the module runs at only after the restart, and only for the
    // registers the table marks so.
    void afterRestartMeansTheLineAfterTheRestart() {
        for (const dev::RegisterSpec& spec : dev::Registers()) {
            if (spec.access != dev::Access::ReadWrite) {
                continue;
            }
            Fresh();
            const auto line = model_->ActiveLine();
            const int current = Read(spec.address);
            // A value the register takes, other than the one it holds.
            std::uint16_t other = static_cast<std::uint16_t>(spec.max);
            if (spec.scale == dev::Scale::Choice) {
                other = spec.choices.front().code == current ? spec.choices.back().code
                                                             : spec.choices.front().code;
            } else if (other == current) {
                other = static_cast<std::uint16_t>(spec.min);
            }
            QCOMPARE(Send(dev::WriteRequest(0, spec.address, other)).kind, dev::ReplyKind::Echo);
            QVERIFY2(model_->ActiveLine() == line, spec.name.data());
            QCOMPARE(Send(dev::WriteRequest(0, dev::kRegRestart, dev::kRestartGuard)).kind,
                     dev::ReplyKind::Echo);
            QVERIFY2((model_->ActiveLine() != line) == spec.afterRestart, spec.name.data());
        }
    }
};

QTEST_GUILESS_MAIN(TestSimTable)
#include "tst_sim_table.moc"
