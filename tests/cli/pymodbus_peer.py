#!/usr/bin/python3
# A Modbus TCP peer nobody here wrote: Debian's python3-pymodbus (3.0.0 in bookworm).
#   pymodbus_peer.py client PORT   reads holding register 0 of unit 1 at 127.0.0.1:PORT and
#                                  prints its value (exit 1 on an error response)
#   pymodbus_peer.py server PORT   serves unit 1 at 127.0.0.1:PORT: holding registers 0..99,
#                                  register 0 = 235 (23.5 degC), the others 1; runs until killed
import sys

from pymodbus.client import ModbusTcpClient


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
    if not c.connect():
        print("cannot connect", file=sys.stderr)
        return 1
    r = c.read_holding_registers(0, 1, slave=1)
    c.close()
    if r.isError():
        print(r, file=sys.stderr)
        return 1
    print(r.registers[0])
    return 0


def server(port):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server import StartTcpServer

    registers = ModbusSequentialDataBlock(0, [235] + [1] * 99)
    slave = ModbusSlaveContext(hr=registers, zero_mode=True)
    context = ModbusServerContext(slaves={1: slave}, single=False)
    StartTcpServer(context=context, address=("127.0.0.1", port))
    return 0


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    sys.exit(client(port) if mode == "client" else server(port))
