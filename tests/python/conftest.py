import locale

import pytest
from render_support import start_x_server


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
