#!/usr/bin/env python3
"""Resident memory of a server before and at its peak while one upload streams into it.

Reads VmRSS of PID and its child processes (nginx's master and workers), then runs the given client
command (curl) and samples VmRSS every 10 ms until the client ends. Prints one line:

    rss_before_kib=<n> rss_peak_kib=<n> samples=<n> client_status=<exit status> client_output=<its stdout>

Run by bench/uploads.sh; by hand:  bench/upload_rss.py --pid 1234 -- curl -sS -T big.bin http://...
"""

import argparse
import os
import signal
import subprocess
import sys
import time

from resident_memory import rss_kib


def with_children(pid):
    """PID and its direct children (the servers measured here have at most one level)."""
    found = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                found.extend(int(child) for child in children.read().split())
    except OSError:
        pass
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between samples")
    parser.add_argument("client", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.client[1:] if args.client[:1] == ["--"] else args.client
    if not command:
        parser.error("no client command")

    pids = with_children(args.pid)
    before = rss_kib(pids)
    client = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    # A stopped run must not leave the client sending.
    for stop in (signal.SIGINT, signal.SIGTERM):
        signal.signal(stop, lambda number, _frame: (client.kill(), sys.exit(128 + number)))
    # The client's answer is a few bytes (curl -w); read after it ends.
    peak, samples = before, 0
    while client.poll() is None:
        peak = max(peak, rss_kib(pids))
        samples += 1
        time.sleep(args.interval)
    output = client.stdout.read().strip().replace("\n", " ")
    print(f"rss_before_kib={before} rss_peak_kib={peak} samples={samples} client_status={client.returncode}"
          f" client_output={output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
