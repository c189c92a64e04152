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
    // Built in steps: GCC 12 at -O3 takes a chain of + on std::string for an overlapping copy
    // (-Wrestrict).
    std::string line;
    if (ToJournal()) {
        line += '<';
        line += std::to_string(static_cast<int>(priority));
        line += '>';
    } else {
        line += QDateTime::currentDateTime()
                    .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                    .toStdString();
        line += ' ';
        line += PriorityName(priority);
        line += ": ";
    }
    line += message;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace tvm::serve
