#!/usr/bin/python3
"""A Modbus RTU slave (pymodbus) serving the register map of regserver.

    rtu_slave.py DEVICE

Slave 1 on DEVICE at 115200 baud, 8N1: holding registers 30000+i hold i
(i = 0..23) and 30024 holds 999; input registers 40000+i hold 2*i
(i = 0..134). Prints "ready" on standard output once the line is open, then
serves until it is stopped.
"""

import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

HOLDING = list(range(24)) + [999]
INPUT = [2 * i for i in range(135)]


def make_context():
    # zero_mode: a request's address is the data block's address, no +1.
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(30000, HOLDING),
        ir=ModbusSequentialDataBlock(40000, INPUT),
        zero_mode=True)
    return ModbusServerContext(slaves={1: slave}, single=False)


async def serve(device):
    server = await StartAsyncSerialServer(
        context=make_context(), framer=ModbusRtuFramer, port=device,
        baudrate=115200, bytesize=8, parity="N", stopbits=1,
        defer_start=True)
    await server.start()
    if server.transport is None:
        sys.exit(f"rtu_slave: cannot open {device}")
    print("ready", flush=True)
    await server.serve_forever()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: rtu_slave.py DEVICE")
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(sys.argv[1]))


if __name__ == "__main__":
    main()
