"""A small Modbus RTU slave for the serial scan and master tests, on one end
of a socat pseudo-terminal pair.

  scan_rtu_slave.py [--late MS] DEVICE PEER_DEVICE RATE ID:ADDRESS:VALUE...

Answers function codes 1-4 for the listed ids: a range whose every address
is listed with its values, any other range with exception 2. Ids not listed
stay silent. With RATE other than 0 it answers only while the line speed set
on PEER_DEVICE (the program's end, read with termios) equals RATE. With
--late it answers its first request MS milliseconds late (with that
request's true values) and every later one at once. It prints "ready" once
the line is open, "request MS UNIT FC ADDRESS" for every well-formed request
it reads, answered or not (MS: the wall clock in milliseconds when it was
read), and "answered UNIT ADDRESS QUANTITY" for every answer it sent."""
import os
import sys
import termios
import time

SPEEDS = {getattr(termios, n): int(n[1:]) for n in dir(termios) if n.startswith("B") and n[1:].isdigit()}


def crc16(data: bytes) -> bytes:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def line_speed(peer: str) -> int:
    fd = os.open(peer, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return SPEEDS.get(termios.tcgetattr(fd)[5], -1)
    finally:
        os.close(fd)


def answer(values: dict, unit: int, fc: int, address: int, quantity: int) -> bytes:
    wanted = [values.get(a) for a in range(address, address + quantity)]
    if quantity == 0 or None in wanted:
        return bytes([unit, fc | 0x80, 2])
    if fc in (1, 2):
        packed = bytearray((quantity + 7) // 8)
        for i, v in enumerate(wanted):
            if v & 1:
                packed[i // 8] |= 1 << (i % 8)
        return bytes([unit, fc, len(packed)]) + bytes(packed)
    data = b"".join(bytes([v >> 8, v & 0xFF]) for v in wanted)
    return bytes([unit, fc, len(data)]) + data


def main() -> None:
    args = sys.argv[1:]
    late = 0.0
    if args[0] == "--late":
        late = int(args[1]) / 1000.0
        args = args[2:]
    device, peer, rate = args[0], args[1], int(args[2])
    table = {}
    for spec in args[3:]:
        unit, address, value = (int(x) for x in spec.split(":"))
        table.setdefault(unit, {})[address] = value
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    print("ready", flush=True)
    buf = b""
    while True:
        chunk = os.read(fd, 256)
        if not chunk:
            time.sleep(0.01)
            continue
        buf += chunk
        while len(buf) >= 8:
            frame, rest = buf[:8], buf[8:]
            if crc16(frame[:6]) != frame[6:8]:
                buf = buf[1:]  # resynchronise on the next byte
                continue
            buf = rest
            unit, fc = frame[0], frame[1]
            address = (frame[2] << 8) | frame[3]
            quantity = (frame[4] << 8) | frame[5]
            print(f"request {time.time() * 1000:.0f} {unit} {fc} {address}", flush=True)
            if unit not in table or fc not in (1, 2, 3, 4):
                continue
            if rate and line_speed(peer) != rate:
                continue
            body = answer(table[unit], unit, fc, address, quantity)
            if late:
                time.sleep(late)
                late = 0.0
            os.write(fd, body + crc16(body))
            print(f"answered {unit} {address} {quantity}", flush=True)


if __name__ == "__main__":
    main()
