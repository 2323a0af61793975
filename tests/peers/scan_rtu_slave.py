"""A small Modbus RTU slave for the serial scan tests, on one end of a socat
pseudo-terminal pair.

  scan_rtu_slave.py DEVICE PEER_DEVICE RATE ID:ADDRESS:VALUE...

Answers function codes 1-4 for the listed ids: the listed address with its
value, every other address with exception 2. Ids not listed stay silent.
With RATE other than 0 it answers only while the line speed set on
PEER_DEVICE (the program's end, read with termios) equals RATE."""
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


def main() -> None:
    device, peer, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
    table = {}
    for spec in sys.argv[4:]:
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
            if unit not in table or fc not in (1, 2, 3, 4):
                continue
            if rate and line_speed(peer) != rate:
                continue
            if address in table[unit]:
                v = table[unit][address]
                body = bytes([unit, fc, 1, v & 1]) if fc in (1, 2) else bytes([unit, fc, 2, v >> 8, v & 0xFF])
            else:
                body = bytes([unit, fc | 0x80, 2])
            os.write(fd, body + crc16(body))


if __name__ == "__main__":
    main()
