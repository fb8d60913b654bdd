"""What the figure scripts read of a running process in /proc: its memory
figures and each thread's name and CPU time. Shared by bench/*_figures.py
and scripts/soak.py."""
import os

TICKS = os.sysconf("SC_CLK_TCK")


def vm_kb(pid, key):
    """A /proc/PID/status figure in kB (VmRSS, VmHWM, ...), None when gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def threads(pid):
    """tid -> (name, cpu seconds from stat, on-CPU seconds from schedstat or None)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/stat") as f:
                stat = f.read()
            # The name is in parentheses and may hold spaces or parentheses.
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime (fields 14, 15)
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
        run = None
        try:
            with open(base + "/schedstat") as f:
                run = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
        out[int(tid)] = (name, cpu, run)
    return out
