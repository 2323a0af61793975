"""A pymodbus slave with known tables for the master tests.

  master_pymodbus_slave.py tcp PORT WRITE_LOG
  master_pymodbus_slave.py rtu DEVICE BAUD WRITE_LOG

Unit 1 and unit 17 hold tables of their own; requests for any other unit id
are ignored, as a device on a shared line ignores what is not meant for it.
Tables hold 200 entries each (address 200 and up answer IllegalDataAddress).
Unit 1:
  coil i on when i % 3 == 0; discrete input i on when i % 2 == 1;
  holding register i = (i * 257) & 0xFFFF except 100..102 = 1, 0xFFFF, 0x1234;
  input register i = 0xFFFF - i.
Unit 17:
  coil i on when i % 3 == 1; discrete input i on when i % 2 == 0;
  holding register i = 0x1700 + i; input register i = 0x1100 + i.
Every write is appended to WRITE_LOG as one line: "<table> <address> <v1,v2,...>",
the table's name led by "17:" for unit 17.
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
    first = ModbusSlaveContext(
        co=LoggedBlock("coils", [i % 3 == 0 for i in range(SIZE)], log_path),
        di=LoggedBlock("inputs", [i % 2 == 1 for i in range(SIZE)], log_path),
        hr=LoggedBlock("holding", [holding(i) for i in range(SIZE)], log_path),
        ir=LoggedBlock("input_registers", [0xFFFF - i for i in range(SIZE)], log_path),
        zero_mode=True,
    )
    second = ModbusSlaveContext(
        co=LoggedBlock("17:coils", [i % 3 == 1 for i in range(SIZE)], log_path),
        di=LoggedBlock("17:inputs", [i % 2 == 0 for i in range(SIZE)], log_path),
        hr=LoggedBlock("17:holding", [0x1700 + i for i in range(SIZE)], log_path),
        ir=LoggedBlock("17:input_registers", [0x1100 + i for i in range(SIZE)], log_path),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={1: first, 17: second}, single=False)


async def main():
    logging.basicConfig(level=logging.WARNING)
    if sys.argv[1] == "tcp":
        await StartAsyncTcpServer(
            context=context(sys.argv[3]), address=("127.0.0.1", int(sys.argv[2])), ignore_missing_slaves=True
        )
    else:
        await StartAsyncSerialServer(
            context=context(sys.argv[4]),
            framer=ModbusRtuFramer,
            port=sys.argv[2],
            baudrate=int(sys.argv[3]),
            ignore_missing_slaves=True,
        )


asyncio.run(main())
