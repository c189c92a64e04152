// Ending the console from outside: SIGHUP (its terminal closed, a logout), SIGTERM (shutdown,
// kill) and SIGINT (Ctrl+C in the terminal that started it) make the event loop return, as
// closing the window does, so that every open port is closed on the way out and its lock file
// goes with it. Without this the default action ends the process where it stands and the
// port's lock file stays behind for the next user.
#ifndef TVM_APP_QUIT_SIGNALS_H
#define TVM_APP_QUIT_SIGNALS_H

#include <QObject>

namespace tvm {

// Installs the handlers (once; later calls do nothing). The handler only writes a byte to a
// pipe; a notifier owned by context quits the application from the event loop.
void QuitOnSignals(QObject* context);

}  // namespace tvm

#endif  // TVM_APP_QUIT_SIGNALS_H
