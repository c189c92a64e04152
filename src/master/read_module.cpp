#include "read_module.h"

#include "registers.h"

namespace tvm::master {

device::ReadingStatus ReadingStatusOf(Status status) {
    switch (status) {
        case Status::Ok:
            return device::ReadingStatus::Ok;
        case Status::Exception:
            return device::ReadingStatus::Exception;
        case Status::NoReply:
        case Status::OtherStation:
            return device::ReadingStatus::NoReply;
        case Status::BadCrc:
        case Status::Unexpected:
            return device::ReadingStatus::Crc;
        case Status::PortLost:
        case Status::PortError:
            break;
    }
    return device::ReadingStatus::PortLost;
}

ModuleRead ReadModule(Session& session, std::uint8_t station) {
    ModuleRead r;
    r.reading.station = station;
    r.temperature.request = device::ReadRequest(station, device::kRegTemperature);
    if (!session.IsOpen()) {
        r.temperature.status = Status::PortLost;
        r.reading.status = device::ReadingStatus::PortLost;
        return r;
    }
    r.temperature = session.Read(station, device::kRegTemperature);
    const Outcome* failed = &r.temperature;
    if (r.temperature.status == Status::Ok) {
        r.reading.station = r.temperature.reply.station;
        // Station 0 reached one module: its humidity is asked of that very module.
        const auto answering = static_cast<std::uint8_t>(r.reading.station);
        r.humidity = session.Read(station == 0 ? answering : station, device::kRegHumidity);
        failed = r.humidity->status == Status::Ok ? nullptr : &*r.humidity;
    }
    if (failed != nullptr) {
        r.reading.status = ReadingStatusOf(failed->status);
        r.reading.exception = failed->status == Status::Exception ? failed->reply.exception : 0;
        return r;
    }
    const auto t = static_cast<std::int16_t>(r.temperature.reply.values.at(0));
    const auto h = static_cast<std::int16_t>(r.humidity->reply.values.at(0));
    if (t == device::kSensorError || h == device::kSensorError) {
        r.reading.status = device::ReadingStatus::SensorError;
        return r;
    }
    r.reading.status = device::ReadingStatus::Ok;
    r.reading.temperature = t;
    r.reading.humidity = h;
    return r;
}

}  // namespace tvm::master
