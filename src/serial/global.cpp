#include "global.h"

namespace tvm::Global {
namespace {

bool g_filled = false;
std::array<BaudCodeRow, 20> g_table{};

constexpr std::array<std::int32_t, 20> kRates = {50,    75,    110,    134,    150,    300,   600,
                                                 1200,  1800,  2400,   4800,   7200,   9600,  19200,
                                                 38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

const std::array<BaudCodeRow, 20>& BaudCodeTable() {
    InitTables();
    return g_table;
}

void InitTables() {
    if (g_filled) {
        return;
    }
    for (std::size_t i = 0; i < kRates.size(); ++i) {
        g_table[i] = {kRates[i], static_cast<std::int16_t>(i)};
    }
    g_filled = true;
}

std::int32_t BaudToCode(std::int32_t rate) {
    for (const BaudCodeRow& row : BaudCodeTable()) {
        if (row.rate == rate) {
            return row.code;
        }
    }
    return -1;
}

std::int32_t CodeToBaud(std::int32_t code) {
    if (code < 0 || code >= static_cast<std::int32_t>(BaudCodeTable().size())) {
        return -1;
    }
    return BaudCodeTable()[static_cast<std::size_t>(code)].rate;
}

}  // namespace tvm::Global
