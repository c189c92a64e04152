// write: settings of one module, each echoed and read back, with the restart that puts line
// settings into effect.
#include "commands.h"
#include "module_steps.h"
#include "registers.h"
#include "values.h"

#include <cmath>
#include <cstdio>

namespace tvm::cli {

Exit RunWrite(const CommonOptions& common, const WriteArgs& args) {
    Profile settings;
    const device::RegisterSpec* address = nullptr;
    std::uint16_t addressRaw = 0;
    for (const std::string& a : args.assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) {
            Error("\"" + a + "\": write FIELD=VALUE");
            return Exit::Usage;
        }
        const std::string name = a.substr(0, eq);
        const device::RegisterSpec* spec = device::FindRegister(name);
        if (spec == nullptr || spec->access != device::Access::ReadWrite) {
            std::string writable;
            for (const device::RegisterSpec* f : ProfileFields()) {
                writable += (writable.empty() ? "" : ", ") + Name(*f);
            }
            Error((spec == nullptr ? "no field \"" + name + "\"" : name + " cannot be written") +
                  "; writable: " + writable);
            return Exit::Usage;
        }
        std::string why;
        const auto raw = device::ParseValue(*spec, a.substr(eq + 1), &why);
        if (!raw) {
            Error(a + ": " + why);
            return Exit::Usage;
        }
        if (spec->scale != device::Scale::Choice) {
            // The register holds whole units or tenths: say so when the typed value had more.
            const double typed = *device::ReadNumber(a.substr(eq + 1)) *
                                 (spec->scale == device::Scale::Tenths ? 10 : 1);
            const double held = spec->isSigned ? static_cast<std::int16_t>(*raw) : *raw;
            if (std::fabs(typed - held) > 1e-6) {
                Note(a + " rounded to " + device::Decode(*spec, *raw).WithUnit() +
                     (spec->scale == device::Scale::Tenths ? " (the module holds tenths)"
                                                           : " (the module holds whole units)"));
            }
        }
        if (spec->address == device::kRegAddress) {
            address = spec;  // last: the module answers at the new address at once
            addressRaw = *raw;
        } else {
            settings.push_back({spec, *raw});
        }
    }
    if (address != nullptr) {
        settings.push_back({address, addressRaw});
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = args.force ? Exit::Ok : CheckNewRate(common, settings); e != Exit::Ok) {
        return e;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const WriteResult r = WriteSettings(session, static_cast<std::uint8_t>(common.station),
                                        settings, !args.noVerify, true);
    if (r.exit != Exit::Ok || !r.needsRestart) {
        return r.exit;
    }
    if (!args.restart) {
        std::printf("restart to put it into effect: %s\n",
                    RestartCommand(session, r.station).c_str());
        return Exit::Ok;
    }
    const RestartCheck c = RestartAndCheck(session, r.station, settings, !args.noVerify);
    if (c.exit == Exit::Ok) {
        std::printf("restarted: station %d answers at %s%s\n", r.station, Describe(c.line).c_str(),
                    args.noVerify ? "" : ", settings verified");
    }
    return c.exit;
}

}  // namespace tvm::cli
