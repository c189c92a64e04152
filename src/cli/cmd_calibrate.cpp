// calibrate: an offset from the module's readings beside a reference.
#include "commands.h"
#include "module_steps.h"
#include "registers.h"
#include "values.h"
#include "calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tvm::cli {
namespace {

// Tenths, possibly fractional (a mean), as a value with `decimals` places: 243.33 -> "24.3";
// with 2, "24.33". Never "-0.0".
std::string FormatTenthsOf(double tenths, int decimals = 1) {
    double value = tenths / 10.0;
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) {
        value = 0;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A reference as typed, to the hundredth: 23 -> "23.0", 50.05 -> "50.05".
std::string ReferenceText(double value) {
    const double hundredths = std::round(value * 100);
    return FormatTenthsOf(value * 10, std::fmod(hundredths, 10) == 0 ? 1 : 2);
}

}  // namespace

// calibrate: for each quantity with a reference, `reads` readings of the module (one update
// time apart, at most kCalibrateSpacingUs, so that a 1 s module averages over its own
// measurements and a slow one is not waited on for minutes) and its present offset; the new
// offset (calibration.h) is checked against the register's range before anything is written,
// then written and read back. After one update time, the module's next measurement, the
// offsets and the live values are read again and shown beside the reference.
constexpr std::int64_t kCalibrateSpacingUs = 2'000'000;

Exit RunCalibrate(const CommonOptions& common, const CalibrateArgs& args) {
    struct Quantity {
        const device::RegisterSpec* live;
        const device::RegisterSpec* offset;
        double reference;  // as typed
        std::vector<std::int32_t> readings;
        std::int32_t current = 0;
        OffsetPlan plan;
    };
    std::vector<Quantity> quantities;
    if (args.temperature) {
        quantities.push_back({device::FindRegister(device::kRegTemperature),
                              device::FindRegister(device::kRegTempOffset),
                              *args.temperature,
                              {},
                              0,
                              {}});
    }
    if (args.humidity) {
        quantities.push_back({device::FindRegister(device::kRegHumidity),
                              device::FindRegister(device::kRegHumOffset),
                              *args.humidity,
                              {},
                              0,
                              {}});
    }
    if (quantities.empty()) {
        Error("calibrate: give the reference's reading: --temperature DEGC and/or --humidity RH");
        return Exit::Usage;
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    const auto readRaw = [&session, station](const device::RegisterSpec& spec,
                                             std::uint16_t* raw) -> Exit {
        const Outcome o = session.Read(station, spec.address);
        if (o.status != Status::Ok) {
            return session.Report(o, "read of " + Name(spec));
        }
        *raw = o.reply.values.at(0);
        return Exit::Ok;
    };
    const auto tenths = [](std::uint16_t raw) {
        return std::int32_t{static_cast<std::int16_t>(raw)};
    };
    std::uint16_t updateS = 1;
    if (const Exit e = readRaw(*device::FindRegister(device::kRegUpdateTime), &updateS);
        e != Exit::Ok) {
        return e;
    }
    const std::int64_t updateUs = std::int64_t{std::max<std::uint16_t>(updateS, 1)} * 1'000'000;
    const std::int64_t spacingUs = std::min(updateUs, kCalibrateSpacingUs);
    for (int n = 0; n < args.reads && !StopRequested(); ++n) {
        const std::int64_t next = session.Waiter().NowUs() + spacingUs;
        for (Quantity& q : quantities) {
            std::uint16_t raw = 0;
            if (const Exit e = readRaw(*q.live, &raw); e != Exit::Ok) {
                return e;
            }
            if (static_cast<std::int16_t>(raw) == device::kSensorError) {
                Error("the module reports a " + Name(*q.live) +
                      " sensor error; nothing calibrated");
                return Exit::Failure;
            }
            q.readings.push_back(tenths(raw));
        }
        if (n + 1 < args.reads) {
            session.Pause(next);
        }
    }
    if (StopRequested()) {
        Error("stopped before the readings were taken; nothing calibrated");
        return Exit::Interrupted;
    }
    Profile writes;
    for (Quantity& q : quantities) {
        std::uint16_t raw = 0;
        if (const Exit e = readRaw(*q.offset, &raw); e != Exit::Ok) {
            return e;
        }
        q.current = tenths(raw);
        q.plan =
            PlanOffset(q.current, q.readings, q.reference * 10.0, q.offset->min, q.offset->max);
        const std::string unit(q.live->unit);
        std::printf("%s: reads %s %s (mean of %zu), reference %s %s\n", Name(*q.live).c_str(),
                    FormatTenthsOf(q.plan.meanTenths).c_str(), unit.c_str(), q.readings.size(),
                    ReferenceText(q.reference).c_str(), unit.c_str());
        if (!q.plan.within) {
            Error(Name(*q.offset) + " would be " + FormatTenthsOf(q.plan.exactTenths) + " " + unit +
                  ", outside " + device::DescribeRange(*q.offset) +
                  ": check the reference and the sensor; nothing written");
            return Exit::Failure;
        }
        if (q.plan.rounded) {
            Note(Name(*q.offset) + ": " + FormatTenthsOf(q.plan.exactTenths, 2) + " rounded to " +
                 device::FormatTenths(q.plan.tenths) + " " + unit + " (the module holds tenths)");
        }
        writes.push_back({q.offset, static_cast<std::uint16_t>(q.plan.tenths)});
    }
    std::fflush(stdout);
    const WriteResult w = WriteSettings(session, station, writes, true, false);
    if (w.exit != Exit::Ok) {
        return w.exit;
    }
    Note("written; waiting " + std::to_string(updateUs / 1'000'000) +
         " s (one update time) for the module's next measurement");
    session.Pause(session.Waiter().NowUs() + updateUs);
    Exit result = Exit::Ok;
    for (const Quantity& q : quantities) {
        std::uint16_t offset = 0;
        std::uint16_t live = 0;
        if (const Exit e = readRaw(*q.offset, &offset); e != Exit::Ok) {
            return e;
        }
        if (const Exit e = readRaw(*q.live, &live); e != Exit::Ok) {
            return e;
        }
        const std::string unit(q.live->unit);
        std::printf("%s: %s -> %s %s; %s now reads %s (reference %s)\n", Name(*q.offset).c_str(),
                    device::FormatTenths(q.current).c_str(),
                    device::Decode(*q.offset, offset).text.c_str(), unit.c_str(),
                    Name(*q.live).c_str(), device::Decode(*q.live, live).WithUnit().c_str(),
                    ReferenceText(q.reference).c_str());
        if (tenths(offset) != q.plan.tenths) {
            Error("verify: " + Name(*q.offset) + " reads back " +
                  device::FormatValue(*q.offset, offset) + ", written " +
                  device::FormatTenths(q.plan.tenths));
            result = Exit::Verify;
        } else if (std::fabs(tenths(live) - q.reference * 10.0) > 1.5) {
            Note(Name(*q.live) + " differs from the reference by more than 0.1 " + unit +
                 ": the reading moved while calibrating; run calibrate again once it is steady");
        }
    }
    std::fflush(stdout);
    return result;
}

}  // namespace tvm::cli
