// CRC-16/MODBUS the slow, plain way (register 0xFFFF, reflected polynomial 0xA001, no final
// XOR), independent of the table the codec uses: the reference its tests and benchmark
// compare against. Standard library only, so the benchmarks can use it without Qt.
#ifndef TVM_TESTS_SUPPORT_BITWISE_CRC_H
#define TVM_TESTS_SUPPORT_BITWISE_CRC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvm::test {

inline std::uint16_t BitwiseCrc(const std::uint8_t* data, std::size_t size) {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool low = (reg & 1U) != 0;
            reg = static_cast<std::uint16_t>(reg >> 1);
            if (low) {
                reg ^= 0xA001U;
            }
        }
    }
    return reg;
}

inline std::uint16_t BitwiseCrc(const std::vector<std::uint8_t>& data) {
    return BitwiseCrc(data.data(), data.size());
}

}  // namespace tvm::test

#endif  // TVM_TESTS_SUPPORT_BITWISE_CRC_H
