// The service's log: one line per event on standard error. Under systemd (JOURNAL_STREAM set)
// each line starts with its syslog priority ("<4>") and carries no time of its own, since the
// journal stamps it; elsewhere each line starts with the local time and the priority's name.
// Safe to call from any thread; a line is written whole.
#ifndef TVM_SERVE_LOG_H
#define TVM_SERVE_LOG_H

#include <string>

namespace tvm::serve {

enum class Priority : int { Error = 3, Warning = 4, Notice = 5, Info = 6 };

void Log(Priority priority, const std::string& message);

}  // namespace tvm::serve

#endif  // TVM_SERVE_LOG_H
