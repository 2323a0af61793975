"""A pymodbus TCP slave for the chart benchmark: 2,000 coils, a different
pattern of them set on every read, so that every card's history moves.

  changing_coils.py PORT
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

reads = 0


class ChangingCoils(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):
        global reads
        reads += 1
        return [(a * 7 + reads) % 3 == 0 for a in range(address, address + count)]


async def main():
    logging.basicConfig(level=logging.CRITICAL)
    slave = ModbusSlaveContext(co=ChangingCoils(0, [False] * 2001), zero_mode=True)
    await StartAsyncTcpServer(context=ModbusServerContext(slaves=slave, single=True), address=("127.0.0.1", int(sys.argv[1])))


asyncio.run(main())
