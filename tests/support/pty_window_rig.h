// The main window on the real path: the Qt serial layer and real timers, with the recording
// message boxes and private settings file of window_rig.h. The serial library numbers only
// the ports of the port directory given (pseudo-terminals published there), so no real
// port can be reached.
#ifndef TVM_TESTS_SUPPORT_PTY_WINDOW_RIG_H
#define TVM_TESTS_SUPPORT_PTY_WINDOW_RIG_H

#include "clock.h"
#include "port_map.h"
#include "qt_pcomm.h"
#include "window_rig.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace tvm::test {

namespace detail {
struct QtLine {
    // Sets TVM84H_PORT_DIR to portDir (it stays set, for other serial libraries the test
    // builds) and builds the library's port map from it.
    explicit QtLine(const QString& portDir) : lib(PortMapFor(portDir)) {}
    static std::unique_ptr<PortMap> PortMapFor(const QString& portDir) {
        qputenv(PortMap::kPortDirEnv, portDir.toLocal8Bit());
        return std::make_unique<PortMap>();
    }
    QtPComm lib;
};
}  // namespace detail

class PtyWindowRig : public detail::QtLine, public WindowRigBase {
public:
    explicit PtyWindowRig(const QString& portDir)
        : QtLine(portDir), WindowRigBase(lib, RealClock::Instance()) {}
};

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_PTY_WINDOW_RIG_H
