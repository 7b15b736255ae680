"""The switch of the library's native roads (cpp/common/roads.hpp). The environment variable
NATIVE_ROUTES holds ALL_OFF to switch every road off, or "off:" and a list of road names (`off`)
to switch those alone; the library reads it when it loads and again only when told, so a test
that compares roads in one process changes it through `switch_roads`, which tells the library to
read it again (tests/conftest.py has it read again after every test, once monkeypatch has put it
back). `tried()` counts, by road, how often each was tried while on: the probe that a program
goes through a road, and that it does not while the road is off."""

from zk_encoder import _exceptions

NATIVE_ROUTES = "ZK_ENCODER_NATIVE_ROUTES"
ALL_OFF = "off"
# Every road's name, in the order of the switch's bits.
ROADS = tuple(_exceptions._roads())


def off(*names):
    """The variable's value that switches the roads named off, and no other."""
    return "off:" + ",".join(names)


def switch_roads(monkeypatch, value):
    """Sets the variable to `value` (None: unset, every road on) and has the library read it."""
    if value is None:
        monkeypatch.delenv(NATIVE_ROUTES, raising=False)
    else:
        monkeypatch.setenv(NATIVE_ROUTES, value)
    _exceptions._roads(read=True)


def read_roads():
    """Has the library read the variable again as the environment holds it now."""
    _exceptions._roads(read=True)


def tried():
    """How often each road was tried while on, by name."""
    return _exceptions._roads()
