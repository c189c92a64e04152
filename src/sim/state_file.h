// The module's stored settings as a JSON file, for a simulator that keeps its settings across
// runs (like the module's non-volatile memory). Keys are the ModuleSettings field names;
// missing keys take the factory value.
#ifndef TVM_SIM_STATE_FILE_H
#define TVM_SIM_STATE_FILE_H

#include "module_defaults.h"

#include <QString>

#include <optional>
#include <vector>

namespace tvm::sim {

// The settings in path; the factory settings when nothing is there. nullopt and *error when
// the file cannot be read, is not a regular file of at most 1 MiB (a symbolic link is not
// followed: the file may lie where others can plant one), is not a JSON object, or holds a
// value the module could not have stored (wrong type or out of its register's range).
std::optional<ModuleSettings> LoadState(const QString& path, QString* error);

// Several modules on one line: a file of one module (as above), or {"modules": [{...}, ...]},
// one object per module in the command line's order. The factory settings for each when
// nothing is there; nullopt and *error as above, or when the file holds another number of
// modules than count.
std::optional<std::vector<ModuleSettings>> LoadStates(const QString& path, std::size_t count,
                                                      QString* error);
// One module as SaveState writes it, several as {"modules": [...]}.
bool SaveStates(const QString& path, const std::vector<ModuleSettings>& modules, QString* error);

// Writes the settings whole or not at all (files::WriteWhole): on a full disk the old file
// stays as it was. A symbolic link at path is refused, not followed. False and *error on
// failure.
bool SaveState(const QString& path, const ModuleSettings& settings, QString* error);

// True when every stored value is one the module accepts through its registers.
bool ValidSettings(const ModuleSettings& settings, QString* error);

}  // namespace tvm::sim

#endif  // TVM_SIM_STATE_FILE_H
