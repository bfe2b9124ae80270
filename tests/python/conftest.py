import locale
import signal

import pytest
from render_support import start_x_server

# The Ctrl-C tests send SIGINT to this process and to children, as a terminal does. A
# launcher that ignores it (nohup, a script's background job) hands the ignoring on, and
# Python then installs no handler: restore the one Python installs at a normal start, so
# that children, which take the default disposition across exec, get theirs too.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def decimal_comma_locale():
    """Runs a test under a locale whose decimal separator is a comma."""
    saved = locale.setlocale(locale.LC_ALL)
    for name in ("de_DE.UTF-8", "de_DE.utf8"):
        try:
            locale.setlocale(locale.LC_ALL, name)
            break
        except locale.Error:
            continue
    else:
        pytest.skip("no decimal-comma locale is installed")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_ALL, saved)


@pytest.fixture
def x_server():
    """The display name of an X server (Xvfb) of the test's own."""
    server, display = start_x_server()
    try:
        yield display
    finally:
        server.terminate()
        server.wait(timeout=10)
