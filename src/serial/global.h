// Baud-rate codes of the serial library: 20 rows, codes counting up with the rate.
#ifndef TVM_SERIAL_GLOBAL_H
#define TVM_SERIAL_GLOBAL_H

#include <array>
#include <cstdint>

namespace tvm::Global {

struct BaudCodeRow {
    std::int32_t rate;  // bit/s
    std::int16_t code;
};

// Filled by InitTables; code n sits at index n.
const std::array<BaudCodeRow, 20>& BaudCodeTable();

// Fills the table once; later calls return at once.
void InitTables();

// Code of the first row (in code order) whose rate equals rate; -1 when none does.
std::int32_t BaudToCode(std::int32_t rate);

// Rate of a code; -1 for a code outside the table.
std::int32_t CodeToBaud(std::int32_t code);

}  // namespace tvm::Global

#endif  // TVM_SERIAL_GLOBAL_H
