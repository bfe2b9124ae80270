"""Worker processes that end with the sweep that started them.

A process pool's workers otherwise outlive a parent ended by a signal, and
then wait for work for ever. `die_with_parent` is the pool's initializer: on
Linux the kernel ends the worker when its parent ends (the parent-death
signal); elsewhere a watcher thread notices the parent is gone within a second.
"""

import ctypes
import multiprocessing
import os
import signal
import sys
import threading
import time

_PR_SET_PDEATHSIG = 1  # from <sys/prctl.h>
_WATCH_SECONDS = 1.0  # [s] between two looks at the parent


def die_with_parent(parent=None):
    """Makes this process end when PARENT (default: its parent now) does, and when
    the parent ends it (SIGTERM, which it must not take over from the parent as a
    Python handler); Ctrl-C is the parent's to answer."""
    parent = os.getppid() if parent is None else parent
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # The parent may have gone before the signal was asked for.
    if os.getppid() != parent:
        os._exit(1)
    threading.Thread(target=_watch, args=(parent,), name="velqo-parent-watch", daemon=True).start()


def _watch(parent):
    while os.getppid() == parent:
        time.sleep(_WATCH_SECONDS)
    os._exit(1)


def shut_down(pool, finished):
    """Shuts the process POOL down: waits for it when the sweep FINISHED, and
    otherwise (a failure, Ctrl-C) ends its workers at once, or the exit would wait
    for the runs they are in."""
    if not finished:
        for worker in multiprocessing.active_children():
            worker.terminate()
    pool.shutdown(wait=finished, cancel_futures=True)
