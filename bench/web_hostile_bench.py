#!/usr/bin/env python3
"""How ovt serve answers while hostile clients hold on: the latency of GET / and GET
/api/table with STREAMS open event streams that read, SLOW slowloris connections (one
header line a second, reconnecting when dropped) and STUCK streams that never read,
beside the same requests with no other client, in the same run; and the server's
resident memory before, under the clients, and at its peak. A request that gets no
answer within 5 s counts as timed out.

usage: bench/web_hostile_bench.py [--ovt BINARY] [--streams N] [--slow N] [--stuck N]
                                  [--requests N] [--hold SECONDS]
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import tempfile
import threading
import time

kRequestTimeout = 5.0


def figures(samples):
    if not samples:
        return "no answer"
    return "min {:.2f} / median {:.2f} / max {:.2f} ms".format(
        min(samples) * 1000, statistics.median(samples) * 1000, max(samples) * 1000)


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return f"{fields['VmRSS']} resident, {fields['VmHWM']} peak, {fields['Threads']} threads"


def timed_get(port, path):
    """One request on a connection of its own: the time to its whole answer, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=kRequestTimeout) as connection:
            connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := connection.recv(65536):
                answer += chunk
                if time.monotonic() - start > kRequestTimeout:
                    return None
    except OSError:
        return None
    return time.monotonic() - start if answer.startswith(b"HTTP/1.1 200") else None


def measure(port, requests):
    times = {"/": [], "/api/table": []}
    timeouts = 0
    for _ in range(requests):
        for path, samples in times.items():
            took = timed_get(port, path)
            if took is None:
                timeouts += 1
            else:
                samples.append(took)
    return times, timeouts


class Hostiles:
    """The clients that hold on, served by one thread: readers drain, slow ones trickle."""

    def __init__(self, port, streams, slow, stuck):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.stream_messages = 0
        self.slow_dropped = 0
        self.stuck = []
        for _ in range(streams):
            self.open("stream")
        for _ in range(slow):
            self.open("slow")
        for _ in range(stuck):
            connection = socket.create_connection(("127.0.0.1", port))
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.sendall(self.stream_request())
            self.stuck.append(connection)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def stream_request(self):
        return f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()

    def open(self, kind):
        try:
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=kRequestTimeout)
        except OSError:
            return
        connection.setblocking(False)
        connection.send(self.stream_request() if kind == "stream" else b"GET / HTTP/1.1\r\n")
        self.selector.register(connection, selectors.EVENT_READ, kind)

    def run(self):
        line = 0
        next_line = time.monotonic() + 1
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.1):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if data:
                    self.stream_messages += data.count(b"data: ")
                    continue
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                if key.data == "slow":
                    self.slow_dropped += 1
                    self.open("slow")
            if time.monotonic() >= next_line:
                next_line += 1
                line += 1
                for key in list(self.selector.get_map().values()):
                    if key.data == "slow":
                        try:
                            key.fileobj.send(f"X-Slow-{line}: 1\r\n".encode())
                        except OSError:
                            pass

    def stuck_dropped(self):
        """How many stuck clients the server has reset: a write to one fails."""
        dropped = 0
        for connection in self.stuck:
            try:
                connection.send(b" ", socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
            except OSError:
                dropped += 1
        return dropped

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        for connection in self.stuck:
            connection.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ovt", default=os.path.join(here, "..", "build", "tools", "ovt", "ovt"))
    parser.add_argument("--streams", type=int, default=500)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--stuck", type=int, default=20)
    parser.add_argument("--requests", type=int, default=50)
    parser.add_argument("--hold", type=float, default=20, help="seconds the clients hold on before the requests")
    parser.add_argument("--sensors", type=int, default=100)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="ovt-web-bench-") as home:
        server = subprocess.Popen([args.ovt, "--home", home, "serve", "--source", f"simulate:{args.sensors}",
                                   "--http", "127.0.0.1:0", "--duration", "100000"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1].rstrip("/").rsplit(":", 1)[1])
            time.sleep(1)
            print(f"alone: {memory(server.pid)}")
            alone, alone_timeouts = measure(port, args.requests)
            hostiles = Hostiles(port, args.streams, args.slow, args.stuck)
            time.sleep(args.hold)
            rate = hostiles.stream_messages / args.hold / max(args.streams, 1)
            print(f"with {args.streams} streams, {args.slow} slow, {args.stuck} stuck: {memory(server.pid)}")
            held, held_timeouts = measure(port, args.requests)
            print(f"after the requests: {memory(server.pid)}")
            stuck_dropped = hostiles.stuck_dropped()
            hostiles.close()
            for path in alone:
                ratio = statistics.median(held[path]) / statistics.median(alone[path]) if held[path] else float("nan")
                print(f"GET {path}: alone {figures(alone[path])}; held {figures(held[path])}; median {ratio:.2f}x")
            print(f"timed out: alone {alone_timeouts}, held {held_timeouts} of {2 * args.requests}")
            print(f"stream messages per reader per second while held: {rate:.2f}; "
                  f"slow clients dropped: {hostiles.slow_dropped}; stuck streams dropped: {stuck_dropped} of {args.stuck}")
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
