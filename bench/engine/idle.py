"""The idle engine: resident memory after start-up and one token, and CPU over an idle minute.

    /usr/bin/python3 bench/engine/idle.py build/release/src/engine/datatransfer [seconds]

Starts the engine in a temporary folder, hands it one token over the Token stream (which
makes the user's task manager, its databases and schedulers), then reads /proc for the
process's resident memory and the CPU time of each thread over the idle period.
"""

import os
import queue
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import engine_harness as h  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            name = f.read().strip()
        out[tid] = (name, int(fields[11]) + int(fields[12]))
    return out


def main():
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    root = h.temp_root("dt-bench-idle-")
    stubs = h.temp_root("dt-bench-stubs-")
    try:
        pb = h.make_stubs(os.path.join(ROOT, "src", "engine", "proto"), stubs)
        engine = h.Engine(binary, root).start()
        channel = engine.channel()
        requests = queue.Queue()
        call = pb["auth_grpc"].AuthServiceStub(channel).Token(iter(requests.get, None))
        requests.put(pb["auth"].TokenRequestStream(
            DomainID="dom", UserID="u", AccessToken="tok", ApiEndPoint="127.0.0.1:9",
            TokenExpiredTime=int((time.time() + 7200) * 1000)))
        assert next(call).TokenStatus == "normal"
        pid = engine.proc.pid
        before = thread_ticks(pid)
        rss_start = rss_kb(pid)
        time.sleep(seconds)  # the measured idle period itself
        after = thread_ticks(pid)
        rss_end = rss_kb(pid)
        busy = sorted(((after[t][1] - before.get(t, ("", 0))[1]) / TICKS, after[t][0], t)
                      for t in after)
        total = sum(b[0] for b in busy)
        print("threads: %d" % len(after))
        print("resident memory after start-up and one token: %.1f MB; after %d s idle: %.1f MB"
              % (rss_start / 1024, seconds, rss_end / 1024))
        print("CPU over %d s idle: %.3f s (%.3f%% of one core)" % (seconds, total,
                                                                100 * total / seconds))
        print("busiest threads (CPU s, name, tid): %s" % busy[-3:])
        call.cancel()
        requests.put(None)
        channel.close()
        engine.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(stubs, ignore_errors=True)


if __name__ == "__main__":
    main()
