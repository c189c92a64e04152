// A pseudo-terminal pair standing in for a serial device in tests, with no hardware.
//
// The test holds the master side (the "device" end); the code under test opens the slave
// path as its serial port, directly or through a COM<n> link in a port directory:
//
//   tvm::test::PtyPair pty;                       // QVERIFY(pty.ok());
//   pty.Publish(dir.path().toStdString(), 3);     // dir/COM3 -> /dev/pts/N
//   ... open COM3 with TVM84H_PORT_DIR=dir ...
//   pty.Line().baud == 19200;                     // settings the port side has set
//   pty.Write({0x01, 0x03, ...});                 // bytes the port side will read
//   ByteBuffer got = pty.Read(8, 1000);           // bytes the port side wrote
//   pty.CloseMaster();                            // the device vanishes (hang-up)
//
// The pair keeps its own handle on the slave open, so the master never sees end-of-file
// while the code under test closes and reopens the port. That handle takes no lock and
// never reads, so every byte written by the master goes to the port's reader.
// Not thread-safe; use from one thread.
#ifndef TVM_TESTS_PTY_PAIR_H
#define TVM_TESTS_PTY_PAIR_H

#include "frame_codec.h"

#include <cstddef>
#include <string>

namespace tvm::test {

class PtyPair {
public:
    // Line settings of the slave side as the master sees them (Linux: the master's
    // termios is the slave's), read as tvm::ReadTtyLine does: the parity from the marks a
    // pty keeps (INPCK, PARODD, CMSPAR), any rate in bit/s.
    struct LineSettings {
        bool ok = false;      // false when the settings could not be read
        long baud = 0;        // output rate in bit/s
        int dataBits = 8;     // 5..8
        char parity = 'N';    // 'N', 'O', 'E', 'M' (mark), 'S' (space)
        int stopBits = 1;     // 1 or 2
        bool rtscts = false;  // hardware flow control
        bool xonxoff = false;
    };

    // Opens a new pair: master non-blocking, slave side in raw mode (no echo, no line
    // editing, 8 data bits). ok() tells whether that worked.
    PtyPair();
    ~PtyPair();  // closes both handles and removes the published link, if any
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    // "/dev/pts/N".
    const std::string& SlavePath() const { return slavePath_; }
    // The master's file descriptor, for a peer that wants its own event handling. -1 after
    // CloseMaster.
    int MasterFd() const { return master_; }

    // Creates dir/COM<n> as a symlink to the slave (replacing an existing entry; creating
    // dir if needed). Returns the link's path, or "" on failure. The link is removed by
    // CloseMaster and the destructor. One published link per pair; a second call moves it.
    std::string Publish(const std::string& dir, int n);

    LineSettings Line() const;

    // Writes all bytes within timeoutMs; false when not all could be written.
    bool Write(const ByteBuffer& bytes, int timeoutMs = 1000);
    // Reads until count bytes have come or timeoutMs has passed; returns what came.
    ByteBuffer Read(std::size_t count, int timeoutMs);
    // Waits up to waitMs for the first byte, then returns everything that is there.
    ByteBuffer ReadAvailable(int waitMs = 0);
    // Discards whatever the slave side has written so far.
    void Drain();

    // Closes the master and the pair's own slave handle and removes the published link:
    // the slave is hung up and its name is gone, as when a USB adapter is pulled (its
    // /dev/serial/by-id link goes too). Removing the link also keeps a later pty of another
    // process, which may get the same /dev/pts number, from appearing under it.
    // Write/Read then fail or bring nothing.
    void CloseMaster();

private:
    int master_ = -1;
    int slaveKeep_ = -1;
    std::string slavePath_;
    std::string link_;
};

// Locks the rate of the terminal at path (TIOCSLCKTRMIOS on its rate bits, CAP_SYS_ADMIN), as
// a driver that cannot run another rate keeps its own: a later rate set is accepted and the
// rate stays. False when the system refuses the lock.
bool LockRate(const std::string& path);

}  // namespace tvm::test

#endif  // TVM_TESTS_PTY_PAIR_H
