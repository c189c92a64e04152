#!/usr/bin/python3
"""A Modbus TCP server that answers every read at once: Debian's python3-pymodbus with a
plain data block, the holding registers of one module (temperature 23.5 degC in register 0,
humidity 56.2 %RH in register 11) for every unit id.

    /usr/bin/python3 bench/peers/answer_now.py PORT

Listens on 127.0.0.1:PORT and prints "ready: PORT" once it accepts connections; ends on
SIGTERM or SIGINT.
"""
import asyncio
import logging
import os
import signal
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


async def main(port):
    registers = [0] * 64
    registers[0] = 235
    registers[11] = 562
    # zero_mode: register 0 is address 0 on the wire (as the module counts them)
    block = ModbusSequentialDataBlock(0, registers)
    slave = ModbusSlaveContext(hr=block, ir=block, zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True,
                             defer_start=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    serving = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    print(f"ready: {port}", flush=True)
    await stop
    serving.cancel()
    os._exit(0)  # pymodbus 3.0's server does not always wind down on a cancel


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main(int(sys.argv[1])))
