// read-register ADDR [COUNT] and write-register ADDR VALUE: registers by number, for firmware
// whose map is not known. The tool sends what it is asked; a register outside the module's
// map is refused by the module (an exception, named), not by the tool.
#include "commands.h"
#include "modbus.h"
#include "registers.h"

#include <charconv>
#include <cstdio>

namespace tvm::cli {

std::optional<long> ParseRegisterNumber(std::string_view text, long lo, long hi) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < lo || value > hi) {
        return std::nullopt;
    }
    return value;
}

namespace {

std::string RegisterName(long reg) {
    char text[32];
    std::snprintf(text, sizeof text, "register 0x%04lX (%ld)", reg, reg);
    return text;
}

}  // namespace

Exit RunReadRegister(const CommonOptions& common, const RegisterArgs& args) {
    const auto first = ParseRegisterNumber(args.address, 0, 0xFFFF);
    if (!first) {
        Error("read-register: ADDR \"" + args.address + "\" must be 0 to 65535 (or 0x0000 to 0xFFFF)");
        return Exit::Usage;
    }
    const auto count = ParseRegisterNumber(args.count, 1, device::kMaxReadQuantity);
    if (!count || *first + *count - 1 > 0xFFFF) {
        Error("read-register: COUNT \"" + args.count + "\" must be 1 to " +
              std::to_string(device::kMaxReadQuantity) + " registers, ending at 0xFFFF at most");
        return Exit::Usage;
    }
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Format format = common.OutputFormat();
    if (format == Format::Csv) {
        std::printf("station,register,value\n");
    } else if (format == Format::Text) {
        std::printf("%-6s %6s %6s  %-6s %7s\n", "hex", "dec", "value", "hex", "signed");
    }
    Exit result = Exit::Ok;
    for (const int st : common.stations) {
        const auto station = static_cast<std::uint8_t>(st);
        const Outcome o = session.Do(
            device::ReadRequest(station, static_cast<std::uint16_t>(*first),
                                static_cast<std::uint16_t>(*count)),
            session.DefaultExchange());
        if (o.status != Status::Ok) {
            const std::string what = "read of " + RegisterName(*first) +
                                     (*count > 1 ? " and " + std::to_string(*count - 1) + " after it"
                                                 : std::string());
            const Exit e = session.Report(o, what);
            result = result == Exit::Ok ? e : result;
            continue;
        }
        for (std::size_t i = 0; i < o.reply.values.size(); ++i) {
            const long reg = *first + static_cast<long>(i);
            const std::uint16_t v = o.reply.values[i];
            switch (format) {
                case Format::Text:
                    std::printf("0x%04lX %6ld %6u  0x%04X %7d\n", reg, reg, unsigned{v}, unsigned{v},
                                int{static_cast<std::int16_t>(v)});
                    break;
                case Format::Csv:
                    std::printf("%d,%ld,%u\n", o.reply.station, reg, unsigned{v});
                    break;
                case Format::Json:
                    std::printf("{\"station\":%d,\"register\":%ld,\"value\":%u}\n", o.reply.station,
                                reg, unsigned{v});
                    break;
            }
        }
        std::fflush(stdout);
    }
    return result;
}

Exit RunWriteRegister(const CommonOptions& common, const RegisterArgs& args) {
    const auto reg = ParseRegisterNumber(args.address, 0, 0xFFFF);
    if (!reg) {
        Error("write-register: ADDR \"" + args.address +
              "\" must be 0 to 65535 (or 0x0000 to 0xFFFF)");
        return Exit::Usage;
    }
    const auto value = ParseRegisterNumber(args.value, -32768, 0xFFFF);
    if (!value) {
        Error("write-register: VALUE \"" + args.value +
              "\" must be 0 to 65535, 0x0000 to 0xFFFF or -32768 to -1 (signed)");
        return Exit::Usage;
    }
    const auto raw = static_cast<std::uint16_t>(*value);
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    const auto address = static_cast<std::uint16_t>(*reg);
    char shown[24];
    std::snprintf(shown, sizeof shown, "%u (0x%04X)", unsigned{raw}, unsigned{raw});
    const Outcome w = session.Write(station, address, raw);
    if (w.status != Status::Ok) {
        return session.Report(w, "write of " + RegisterName(*reg) + " = " + shown);
    }
    if (w.reply.values.at(0) != raw) {
        Error("write of " + RegisterName(*reg) + " = " + shown + ": the module echoed " +
              std::to_string(w.reply.values.at(0)));
        return Exit::Verify;
    }
    if (station == 0) {
        std::printf("%s = %s sent to every module (station 0 answers nothing to check)\n",
                    RegisterName(*reg).c_str(), shown);
        return Exit::Ok;
    }
    const Outcome r = session.Read(station, address);
    if (r.status != Status::Ok) {
        return session.Report(r, "read-back of " + RegisterName(*reg));
    }
    if (r.reply.values.at(0) != raw) {
        Error("verify: " + RegisterName(*reg) + " reads back " +
              std::to_string(r.reply.values.at(0)) + ", written " + shown);
        return Exit::Verify;
    }
    std::printf("%s = %s, read back\n", RegisterName(*reg).c_str(), shown);
    return Exit::Ok;
}

}  // namespace tvm::cli
