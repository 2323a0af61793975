"""A pymodbus slave with known tables for the master tests.

  master_pymodbus_slave.py tcp PORT WRITE_LOG
  master_pymodbus_slave.py rtu DEVICE BAUD WRITE_LOG

Tables hold 200 entries each (address 200 and up answer IllegalDataAddress):
  coil i on when i % 3 == 0; discrete input i on when i % 2 == 1;
  holding register i = (i * 257) & 0xFFFF except 100..102 = 1, 0xFFFF, 0x1234;
  input register i = 0xFFFF - i.
Every write is appended to WRITE_LOG as one line: "<table> <address> <v1,v2,...>".
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


class LoggedBlock(ModbusSequentialDataBlock):
    def __init__(self, name, values, log_path):
        super().__init__(0, values)
        self.name = name
        self.log_path = log_path

    def setValues(self, address, values):
        if not isinstance(values, list):
            values = [values]
        with open(self.log_path, "a") as log:
            log.write("%s %d %s\n" % (self.name, address, ",".join(str(int(v)) for v in values)))
        super().setValues(address, values)


def holding(i):
    return {100: 1, 101: 0xFFFF, 102: 0x1234}.get(i, (i * 257) & 0xFFFF)


def context(log_path):
    slave = ModbusSlaveContext(
        co=LoggedBlock("coils", [i % 3 == 0 for i in range(SIZE)], log_path),
        di=LoggedBlock("inputs", [i % 2 == 1 for i in range(SIZE)], log_path),
        hr=LoggedBlock("holding", [holding(i) for i in range(SIZE)], log_path),
        ir=LoggedBlock("input_registers", [0xFFFF - i for i in range(SIZE)], log_path),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=slave, single=True)


async def main():
    logging.basicConfig(level=logging.WARNING)
    if sys.argv[1] == "tcp":
        await StartAsyncTcpServer(context=context(sys.argv[3]), address=("127.0.0.1", int(sys.argv[2])))
    else:
        await StartAsyncSerialServer(
            context=context(sys.argv[4]), framer=ModbusRtuFramer, port=sys.argv[2], baudrate=int(sys.argv[3])
        )


asyncio.run(main())
