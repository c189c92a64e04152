// Bytes as the tests write and compare them: hex text read by Qt (not by the code under
// test), requests completed with their CRC, and bytes shown as the monitor shows them.
#ifndef TVM_TESTS_SUPPORT_BYTE_TEXT_H
#define TVM_TESTS_SUPPORT_BYTE_TEXT_H

#include "frame_codec.h"

#include <QByteArray>
#include <QString>

namespace tvm::test {

inline ByteBuffer ToBuffer(const QByteArray& bytes) {
    return ByteBuffer(bytes.begin(), bytes.end());
}

// Hex text such as "01 03 00 00" or "010300" as bytes, read by Qt rather than by the code
// under test.
inline ByteBuffer Bytes(const char* hexText) {
    return ToBuffer(QByteArray::fromHex(hexText));
}

// The request text completed with its CRC, low byte first ("01 03 00 00 00 01" -> 8 bytes),
// by the codec, whose CRC is checked on its own against frames produced outside this code.
// Empty when the text is not hex pairs.
inline ByteBuffer Frame(const QString& requestText) {
    const auto frame = codec::CompleteFrame(requestText.toStdString());
    return frame ? *frame : ByteBuffer{};
}

// "01 03 02 00 EB F8 0B": upper-case pairs, one space apart.
inline QString HexOf(const ByteBuffer& bytes) {
    return QString::fromStdString(codec::GetHEXString(bytes));
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_BYTE_TEXT_H
