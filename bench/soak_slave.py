"""A pymodbus TCP slave for the soak benchmark: each holding register holds
the number of times it was read, so every reading differs from the last; the
number of reads served is written to COUNT_FILE once a second.

  soak_slave.py HOST PORT COUNT_FILE
"""
import asyncio
import logging
import os
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

from read_count import report

SIZE = 200
reads = 0
counts = [0] * SIZE


class CountingBlock(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):
        global reads
        reads += 1
        out = []
        for a in range(address, address + count):
            counts[a] = (counts[a] + 1) & 0xFFFF
            out.append(counts[a])
        return out


async def main():
    # Ended from outside at the end of a run: no shutdown to wait for.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    logging.basicConfig(level=logging.CRITICAL)
    block = CountingBlock(0, [0] * SIZE)
    slave = ModbusSlaveContext(hr=block, zero_mode=True)
    asyncio.ensure_future(report(sys.argv[3], lambda: reads))
    await StartAsyncTcpServer(context=ModbusServerContext(slaves=slave, single=True), address=(sys.argv[1], int(sys.argv[2])))


asyncio.run(main())
