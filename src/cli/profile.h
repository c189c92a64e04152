// A module's writable settings as a JSON profile, saved from one module and applied to
// others:
//
//   {
//     "device": "TVM84-H",
//     "settings": {
//       "update-time": 2, "temp-offset": -0.5, "hum-offset": 0, "led": "on",
//       "led-mode": "mode2", "auto-send": "off", "auto-send-interval": 0,
//       "auto-send-protocol": "protocol1", "baud": "19200", "stop-bits": "1",
//       "parity": "even", "address": 17
//     }
//   }
//
// Values are written as the tool reads them out: numbers for whole and tenths registers,
// names for lists. Read back, every field takes a number or a string alike ("baud": 9600 as
// read -f json prints it, or "9600"). A row of read -f json is taken as a profile of its
// writable fields. A field left out is left as the module has it (drop "address" to keep
// each module's own). A profile is checked whole before anything is written, and every
// field that is wrong is told at once ("field \"baud\": ...; field \"led\": ...").
#ifndef TVM_CLI_PROFILE_H
#define TVM_CLI_PROFILE_H

#include "registers.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvm::cli {

struct ProfileSetting {
    const device::RegisterSpec* spec = nullptr;
    std::uint16_t raw = 0;
};

// In the order they are applied: settings that act at once, the line settings (which act
// after a restart), the station address last (it acts at once and changes whom the next
// request must go to).
using Profile = std::vector<ProfileSetting>;

inline constexpr const char* kProfileDevice = "TVM84-H";

// The writable registers in apply order.
std::vector<const device::RegisterSpec*> ProfileFields();

QByteArray EncodeProfile(const Profile& profile);
// The profile, in apply order; nullopt with error ("field \"temp-offset\": must be from -12.8
// to 12.7") when json is not a valid profile.
std::optional<Profile> DecodeProfile(const QByteArray& json, std::string* error);

}  // namespace tvm::cli

#endif  // TVM_CLI_PROFILE_H
