// The line settings of a terminal device (POSIX, no Qt): reading them from a handle and
// setting a handle raw at chosen settings.
//
// A Linux pseudo-terminal has no character framing: it keeps the rate and the stop bits but
// clears PARENB and forces 8 data bits. A parity is therefore marked in bits it keeps:
// INPCK (a parity is wanted), PARODD (odd or mark) and CMSPAR (mark or space). Every side of
// a line in this project, the console's serial layer, the simulator and the tests, sets and
// reads a parity that way; on a real device PARENB is set as well. Rates are read and set
// with TCGETS2/TCSETS2 (Linux), so a rate without a termios constant (7200 bit/s) works.
#ifndef TVM_SERIAL_TTY_LINE_H
#define TVM_SERIAL_TTY_LINE_H

#include "serial_settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tvm {

// The serial layer's names for the one line-settings type.
using TtyParity = device::Parity;
using TtyLine = device::LineSettings;
using device::ParityLetter;

// True for either side of a Linux pseudo-terminal (slaves: majors 136..143; masters: the
// multiplexer 5:2). False elsewhere.
bool IsPseudoTerminal(int fd);

// The settings fd's terminal describes; on a pseudo-terminal's master those of its slave.
// A parity counts as asked for when PARENB or INPCK is set. Without TCGETS2 (not Linux) a
// rate without a termios constant reads as 0. nullopt when fd is not a terminal.
std::optional<TtyLine> ReadTtyLine(int fd);

// Sets fd raw (no echo, no line editing, no flow control, reads return at once: VMIN = 0,
// VTIME = 0, CLOCAL | CREAD) at line's settings, a parity also marked with INPCK. Some C
// libraries report EINVAL on a pseudo-terminal when the parity enable was the only change;
// what counts is what took effect: the rate, the stop bits, the parity marks and (not on a
// pseudo-terminal) the data bits are read back. False with *error ("what: why") otherwise.
bool ApplyRawTtyLine(int fd, const TtyLine& line, std::string* error);

// Marks parity on fd's terminal in the bits a pseudo-terminal keeps (and PARENB), leaving
// every other setting as it is. False when it does not take effect.
bool MarkTtyParity(int fd, TtyParity parity);

}  // namespace tvm

#endif  // TVM_SERIAL_TTY_LINE_H
