// Runs a piece of a test as the unprivileged user "nobody" (uid and gid 65534), for the
// permission checks that root passes whatever the file modes say: body runs in a forked child
// that drops its privileges first (when it has any), and what body returns comes back through
// a pipe. Not root: body runs in the child as the caller.
//
//   const auto got = tvm::test::RunAsNobody([&] { return QByteArray::number(open(...)); });
//   QVERIFY(got);  // nullopt: the child could not drop its privileges or died
#ifndef TVM_TESTS_SUPPORT_AS_NOBODY_H
#define TVM_TESTS_SUPPORT_AS_NOBODY_H

#include <QByteArray>

#include <functional>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace tvm::test {

inline std::optional<QByteArray> RunAsNobody(const std::function<QByteArray()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            _exit(2);
        }
        const QByteArray text = body();
        const bool written = ::write(pipeFds[1], text.constData(), text.size()) == text.size();
        _exit(written ? 0 : 3);
    }
    ::close(pipeFds[1]);
    QByteArray got;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) {
        got.append(buf, n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return got;
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_AS_NOBODY_H
