"""A pytest plugin for the sanitizer run (scripts/sanitize.sh): once every
test has run, and while the interpreter still holds what it keeps, asks
LeakSanitizer for the memory that nothing points to any more.

The interpreter's finalization frees its containers before their contents by
design, so a check at exit would report the interpreter itself; checked
here, only what was lost on the way counts: a buffer never freed, an
allocation outside the object allocators whose owner forgot it.  The
interpreter's own memory that LeakSanitizer cannot follow is suppressed in
tools/lsan.supp.  A leak fails the session; its report goes where
ASAN_OPTIONS' log_path says.
"""

import ctypes
import gc


def _leak_check():
    """The leak check of the preloaded LeakSanitizer, or None without one."""
    try:
        return ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return None


def pytest_sessionfinish(session, exitstatus):
    check = _leak_check()
    if check is None:
        return
    gc.collect()
    if check() != 0:
        session.exitstatus = 1
        print("\nLeakSanitizer: memory was leaked; see the report under its log_path")
