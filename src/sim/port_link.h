// Publishes a device under a console port number: the symbolic link DIR/COM<n> -> device,
// which the console's port directory maps to port number n.
//
// Ownership: beside the link, the lock file DIR/COM<n>.lock, which the publishing process
// holds with flock(LOCK_EX) for as long as the link is its own, and in which it records its
// process id and the link's target. A process that ends in any way (also SIGKILL or a
// crash) lets go of the lock, so a link left behind is told apart from a live one even
// when its target looks alive (a new pseudo-terminal often gets the old /dev/pts number).
// Publish, with DIR/COM<n>:
//   lock held by a running process        -> refused, nothing touched
//   lock free, and DIR/COM<n> is
//     missing, or a dangling link          -> created
//     a link to the target the lock file records (left by a process that ended)
//                                          -> replaced
//     anything else (a file, a link that someone else made)
//                                          -> refused, left alone
// The lock file is never followed as a symbolic link, and its record is written only into a
// plain file of the user's own. A port directory that other users could write to (not
// sticky, or another user's) is refused, and in a sticky one (such as /tmp) DIR/COM<n> and
// its lock must be the user's own: others could otherwise plant the lock as a link to any of
// the user's files.
#ifndef TVM_SIM_PORT_LINK_H
#define TVM_SIM_PORT_LINK_H

#include <QString>

#include <memory>
#include <utility>

namespace tvm::sim {

class PortLink {
public:
    // Creates dir if needed, takes the lock and creates the link. nullptr and *error (what
    // is in the way and what to do) when refused.
    static std::unique_ptr<PortLink> Publish(const QString& dir, int com, const QString& target,
                                             QString* error);
    // Removes the link if it still points at the target, then the lock file.
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    QString Path() const { return path_; }
    QString LockPath() const { return lockPath_; }

private:
    PortLink(QString path, QString target, QString lockPath, int lockFd)
        : path_(std::move(path)),
          target_(std::move(target)),
          lockPath_(std::move(lockPath)),
          lockFd_(lockFd) {}
    QString path_;
    QString target_;
    QString lockPath_;
    int lockFd_;
};

}  // namespace tvm::sim

#endif  // TVM_SIM_PORT_LINK_H
