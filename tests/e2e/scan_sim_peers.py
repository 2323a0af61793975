"""Peers for the scan and simulator end-to-end tests, on loopback only.

  scan_sim_peers.py modbus HOST PORT VALUE
      a pymodbus TCP server on HOST:PORT whose four tables hold VALUE (bits 1)
      at addresses 0 to 99.
  scan_sim_peers.py silent PORT FIRST LAST
      listeners on 127.0.0.FIRST .. 127.0.0.LAST at PORT that accept and never
      answer, so every Modbus read there waits for its time limit. Prints
      "ready" once all listen, then "conn HOST" for every accepted connection
      and "req MS HOST UNIT FC ADDRESS" for every Modbus TCP request read
      (MS: the wall clock in milliseconds when it arrived).
"""
import asyncio
import logging
import sys
import time

logging.disable(logging.CRITICAL)


def modbus(host: str, port: int, value: int) -> None:
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartAsyncTcpServer

    regs = lambda: ModbusSequentialDataBlock(0, [value] * 100)
    bits = lambda: ModbusSequentialDataBlock(0, [1] * 100)
    store = ModbusSlaveContext(di=bits(), co=bits(), hr=regs(), ir=regs(), zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    asyncio.run(StartAsyncTcpServer(context=context, address=(host, port)))


async def silent(port: int, first: int, last: int) -> None:
    held = []

    def on_conn(host):
        async def handle(reader, writer):
            print(f"conn {host}", flush=True)
            held.append(writer)
            # Until the scanner closes it. A read request is 7 bytes of header
            # (transaction, protocol, length, unit) and 5 of PDU.
            buf = b""
            while chunk := await reader.read(256):
                buf += chunk
                while len(buf) >= 12:
                    frame, buf = buf[:12], buf[12:]
                    unit, fc, address = frame[6], frame[7], int.from_bytes(frame[8:10], "big")
                    print(f"req {time.time() * 1000:.0f} {host} {unit} {fc} {address}", flush=True)

        return handle

    servers = []
    for h in range(first, last + 1):
        host = f"127.0.0.{h}"
        servers.append(await asyncio.start_server(on_conn(host), host, port))
    print("ready", flush=True)
    # Bounded: the test ends us long before this.
    await asyncio.sleep(120)


if __name__ == "__main__":
    if sys.argv[1] == "modbus":
        modbus(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "silent":
        asyncio.run(silent(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    else:
        sys.exit(f"unknown peer {sys.argv[1]}")
