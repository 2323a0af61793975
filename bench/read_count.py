"""The count of reads a benchmark's slave has served, written to a file once a
second (whole, through a rename) for the benchmark to read."""
import asyncio
import os


async def report(path, count):
    while True:
        await asyncio.sleep(1)
        with open(path + ".tmp", "w") as f:
            f.write(str(count()))
        os.replace(path + ".tmp", path)
