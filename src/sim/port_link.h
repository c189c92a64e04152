// Publishes a device under a console port number: the symbolic link DIR/COM<n> -> device,
// which the console's port directory maps to port number n.
#ifndef TVM_SIM_PORT_LINK_H
#define TVM_SIM_PORT_LINK_H

#include <QString>

#include <memory>
#include <utility>

namespace tvm::sim {

class PortLink {
public:
    // Creates dir if needed and the link in it. An existing DIR/COM<n> that is a dangling
    // link is replaced; anything else there is an error (nullptr and *error).
    static std::unique_ptr<PortLink> Publish(const QString& dir, int com, const QString& target,
                                             QString* error);
    // Removes the link if it still points at the target.
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    QString Path() const { return path_; }

private:
    PortLink(QString path, QString target) : path_(std::move(path)), target_(std::move(target)) {}
    QString path_;
    QString target_;
};

}  // namespace tvm::sim

#endif  // TVM_SIM_PORT_LINK_H
