"""A pymodbus TCP slave for the polling benchmarks: every read of holding
registers gets new values (each register changes on every read), or with
"static" the same values every time; the number of reads served is written to
COUNT_FILE once a second.

  poll_slave.py PORT COUNT_FILE [static]
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

from read_count import report

reads = 0
STATIC = len(sys.argv) > 3 and sys.argv[3] == "static"


class ChangingBlock(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):
        global reads
        reads += 1
        step = 0 if STATIC else reads * 7
        return [(step + address * 13) & 0xFFFF for address in range(address, address + count)]


async def main():
    logging.basicConfig(level=logging.CRITICAL)
    block = ChangingBlock(0, [0] * 200)
    slave = ModbusSlaveContext(hr=block, ir=block, co=block, di=block, zero_mode=True)
    asyncio.ensure_future(report(sys.argv[2], lambda: reads))
    await StartAsyncTcpServer(context=ModbusServerContext(slaves=slave, single=True), address=("127.0.0.1", int(sys.argv[1])))


asyncio.run(main())
