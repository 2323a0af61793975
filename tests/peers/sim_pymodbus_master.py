"""A pymodbus master session against the simulator; prints one JSON object."""
import json
import logging
import sys

from pymodbus.client import ModbusTcpClient

logging.basicConfig(level=logging.CRITICAL)

port = int(sys.argv[1])
a = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
b = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
assert a.connect() and b.connect()


def ok(response):
    if response.isError():
        raise SystemExit(f"unexpected error answer: {response}")
    return response


out = {}
ok(a.write_coils(200, [True, False, True] + [False] * 6 + [True], slave=1))
out["coils"] = ok(b.read_coils(200, 10, slave=1)).bits[:10]
out["discrete"] = ok(a.read_discrete_inputs(0, 4, slave=7)).bits[:4]
out["holding"] = ok(a.read_holding_registers(500, 3, slave=1)).registers
out["input_last"] = ok(a.read_input_registers(65535, 1, slave=0)).registers
ok(a.write_coil(77, True, slave=1))
out["after_fc5"] = ok(b.read_coils(77, 1, slave=1)).bits[0]
ok(a.write_register(65535, 0x1234, slave=1))
out["after_fc6"] = ok(b.read_holding_registers(65535, 1, slave=1)).registers
# written on one connection, read on the other
ok(a.write_registers(600, [11, 22, 33], slave=1))
out["other_connection"] = ok(b.read_holding_registers(600, 3, slave=1)).registers

r = a.read_holding_registers(65535, 2, slave=1)
out["exception_range"] = r.exception_code if r.isError() else None
r = a.read_input_registers(0, 0, slave=1)
out["exception_quantity"] = r.exception_code if r.isError() else None
# a single-coil value other than 0x0000 / 0xFF00: sent as raw FC 5
from pymodbus.bit_write_message import WriteSingleCoilRequest

req = WriteSingleCoilRequest(78, True, unit=1)
req.encode = lambda: bytes([0x00, 78, 0x00, 0x01])
r = a.execute(req)
out["exception_coil_value"] = r.exception_code if r.isError() else None
# function codes the simulator does not serve
r = a.read_exception_status(slave=1)
out["exception_fc7"] = r.exception_code if r.isError() else None
r = a.mask_write_register(address=5, and_mask=0xFFFF, or_mask=0, slave=1)
out["exception_fc22"] = r.exception_code if r.isError() else None

a.close()
b.close()
print(json.dumps(out))
