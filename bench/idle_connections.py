#!/usr/bin/env python3
"""Resident memory of a server before and while it holds many idle connections.

Opens COUNT TCP connections to 127.0.0.1:PORT that never send a byte, waits until the server has
accepted them (its open descriptors grew by COUNT, summed over the given processes and their
children), reads VmRSS of those processes, then closes every connection and waits until the server
has let go of them. Prints one line:

    rss_before_kib=<n> rss_after_kib=<n> held=<connections the server had accepted>

Run by bench/compare.sh; by hand:  bench/idle_connections.py --port 8080 --count 1000 --pid 1234
"""

import argparse
import os
import resource
import socket
import sys
import time

from resident_memory import rss_kib


def descendants(roots):
    """The given process ids and every live process below them."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The name in parentheses may hold blanks: the parent id is the 2nd field after it.
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        if pid in found:
            continue
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def descriptor_count(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def wait_for(condition, seconds, interval=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--pid", type=int, action="append", required=True,
                        help="server process (its children are counted too); may be repeated")
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds to wait for the server")
    args = parser.parse_args()

    # One descriptor per connection, plus a few of our own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.count + 64
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    pids = descendants(args.pid)
    base_descriptors = descriptor_count(pids)
    before = rss_kib(pids)

    connections = []
    try:
        for number in range(1, args.count + 1):
            connection = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
            connections.append(connection)
            # A connection the server has not accepted yet waits in its listen queue; a full queue
            # drops the next SYN and the client retries a second later. Keep the queue short, so the
            # run does not take minutes for a server with a small backlog.
            if number % 4 == 0:
                wait_for(lambda: number - (descriptor_count(pids) - base_descriptors) <= 4, args.timeout, 0.001)
        # Connected is not yet accepted: the server takes them from its listen queue at its own pace.
        wait_for(lambda: descriptor_count(pids) - base_descriptors >= args.count, args.timeout)
        time.sleep(0.5)  # let the threads or workers that took the connections settle
        pids = descendants(args.pid)
        held = descriptor_count(pids) - base_descriptors
        after = rss_kib(pids)
    finally:
        for connection in connections:
            connection.close()
    wait_for(lambda: descriptor_count(descendants(args.pid)) <= base_descriptors, args.timeout)
    print(f"rss_before_kib={before} rss_after_kib={after} held={held}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
