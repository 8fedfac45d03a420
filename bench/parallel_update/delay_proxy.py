#!/usr/bin/env python3
"""A delaying front on loopback: holds every request for a fixed time, then passes it to the
upstream server over a connection of its own per client connection (keep-alive both ways).
GET only; responses must carry Content-Length (nginx serving static files does).
Usage: delay_proxy.py <listen port> <upstream port> <delay ms>"""
import asyncio
import sys


async def relay(reader, writer, upstream_port, delay):
    up_r, up_w = await asyncio.open_connection("127.0.0.1", upstream_port)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(delay)
            up_w.write(head)
            await up_w.drain()
            resp = await up_r.readuntil(b"\r\n\r\n")
            length = 0
            for line in resp.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            writer.write(resp)
            while length > 0:
                chunk = await up_r.read(min(length, 1 << 16))
                if not chunk:
                    raise ConnectionError("upstream closed")
                writer.write(chunk)
                length -= len(chunk)
                await writer.drain()
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        up_w.close()
        writer.close()


async def main():
    port, upstream, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0
    server = await asyncio.start_server(lambda r, w: relay(r, w, upstream, delay), "127.0.0.1", port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
