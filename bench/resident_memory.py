"""Resident memory of a server's processes, read from /proc, for the benchmark helpers."""


def rss_kib(pids):
    """VmRSS of the given processes summed, in KiB; a process that has ended counts nothing."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total
