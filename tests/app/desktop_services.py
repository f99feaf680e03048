"""The desktop services a user's session has, on the private session bus the suite runs in (dbus-run-session):
an unlocked gnome-keyring (the Secret Service), a notification daemon and logind from python-dbusmock (logind
is a system-bus service: the application is given this bus as its system bus too), and a panel's
StatusNotifierWatcher, so the menu-bar item registers."""
import os
import subprocess
import time

BUS = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")


def _has_owner(env, name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.NameHasOwner", f"string:{name}"], env=env, capture_output=True,
                         text=True, timeout=10).stdout
    return "boolean true" in out


def _wait_for(env, name):
    for _ in range(200):
        if _has_owner(env, name):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{name} did not appear on the bus")


def _mock(env, *args):
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                    "/StatusNotifierWatcher", *args], env=env, check=True, capture_output=True, timeout=10)


def start(desktop):
    """Starts the services for `desktop` (a harness.Desktop already entered); they end with the session bus or
    with the desktop's process groups."""
    env = desktop.env
    log = open(os.path.join(desktop.out, "services.log"), "w")
    mock = ["/usr/bin/python3", "-m", "dbusmock"]
    desktop._spawn([*mock, "--system", "--template", "logind"], env=dict(env, DBUS_SYSTEM_BUS_ADDRESS=BUS),
                   stdout=log, stderr=subprocess.STDOUT)
    desktop._spawn([*mock, "--session", "--template", "notification_daemon"], env=env, stdout=log,
                   stderr=subprocess.STDOUT)
    desktop._spawn([*mock, "--session", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.kde.StatusNotifierWatcher"], env=env, stdout=log, stderr=subprocess.STDOUT)
    for name in ("org.freedesktop.login1", "org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"):
        _wait_for(env, name)
    _mock(env, "org.freedesktop.DBus.Mock.AddMethod", "string:org.kde.StatusNotifierWatcher",
          "string:RegisterStatusNotifierItem", "string:s", "string:", "string:")
    _mock(env, "org.freedesktop.DBus.Mock.AddProperty", "string:org.kde.StatusNotifierWatcher",
          "string:IsStatusNotifierHostRegistered", "variant:boolean:true")
    _mock(env, "org.freedesktop.DBus.Mock.AddProperty", "string:org.kde.StatusNotifierWatcher",
          "string:ProtocolVersion", "variant:int32:0")
    # --unlock reads the keyring's password from stdin and creates the login keyring in the private home.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"kw-app-suite", env=env,
                   stdout=log, stderr=subprocess.STDOUT, check=True, timeout=30)
    subprocess.run(["gnome-keyring-daemon", "--start", "--components=secrets"], env=env, stdout=log,
                   stderr=subprocess.STDOUT, check=True, timeout=30)
    _wait_for(env, "org.freedesktop.secrets")
    return log


def secrets(env):
    """The application's items in the keyring: (account attribute, secret) pairs."""
    out = subprocess.run(["secret-tool", "search", "--all", "--unlock", "xdg:schema",
                          "app.kelpwick.desktop.Credential"], env=env, capture_output=True, text=True, timeout=30)
    items, account, secret = [], None, None
    for line in (out.stdout + "\n" + out.stderr).splitlines():
        if line.startswith("["):
            if account is not None:
                items.append((account, secret))
            account, secret = "", None
        elif line.startswith("secret = "):
            secret = line[len("secret = "):]
        elif line.startswith("attribute.account = "):
            account = line[len("attribute.account = "):]
    if account is not None:
        items.append((account, secret))
    return items
