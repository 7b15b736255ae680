"""The switch of the library's native routes: while the environment variable holds ROUTES_OFF,
every text goes to the host's evaluation and the second generation's native roads give way to the
sparse library's operations. The library reads it at each evaluation, so a test compares both
routes in one process by setting and clearing it (monkeypatch.setenv / delenv)."""

NATIVE_ROUTES = "ZK_ENCODER_NATIVE_ROUTES"
ROUTES_OFF = "off"
