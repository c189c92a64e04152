// The frames of the automatic search, from the module's protocol documentation.
#ifndef TVM_TESTS_AUTODETECT_SEARCH_FRAMES_H
#define TVM_TESTS_AUTODETECT_SEARCH_FRAMES_H

#include "frame_codec.h"

namespace tvm::test {

// The probe, 00 03 00 00 00 05 with its CRC.
inline const ByteBuffer kProbe = {0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18};
// A reply to a one-register read (23.5 degrees at station 1).
inline const ByteBuffer kReply = {0x01, 0x03, 0x02, 0x00, 0xEB, 0xF8, 0x0B};

}  // namespace tvm::test

#endif  // TVM_TESTS_AUTODETECT_SEARCH_FRAMES_H
