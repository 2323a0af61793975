"""A pymodbus TCP server on one loopback address whose holding registers hold
`values` from `start`; every other address answers with an exception.
Usage: scan_pymodbus_server.py HOST PORT START VALUE..."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

logging.disable(logging.CRITICAL)


def main() -> None:
    host, port, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    values = [int(v) for v in sys.argv[4:]]
    block = ModbusSequentialDataBlock(start, values)
    empty = ModbusSequentialDataBlock(60000, [0])
    store = ModbusSlaveContext(di=empty, co=empty, hr=block, ir=empty, zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    asyncio.run(StartAsyncTcpServer(context=context, address=(host, port)))


if __name__ == "__main__":
    main()
