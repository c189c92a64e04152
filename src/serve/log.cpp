#include "log.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>

namespace tvm::serve {
namespace {

const char* PriorityName(Priority p) {
    switch (p) {
        case Priority::Error:
            return "error";
        case Priority::Warning:
            return "warning";
        case Priority::Notice:
            return "notice";
        case Priority::Info:
            return "info";
    }
    return "info";
}

bool ToJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

}  // namespace

void Log(Priority priority, const std::string& message) {
    std::string line;
    if (ToJournal()) {
        line = "<" + std::to_string(static_cast<int>(priority)) + ">" + message + "\n";
    } else {
        line = QDateTime::currentDateTime()
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                   .toStdString() +
               " " + PriorityName(priority) + ": " + message + "\n";
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace tvm::serve
