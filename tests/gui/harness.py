"""Real-window tests: the application under Xvfb, driven through WebKitWebDriver with the W3C WebDriver protocol.

Run a test script inside `dbus-run-session` (CTest does, through kw_gui_test), so every helper daemon the
toolkit starts goes away with the session. A test looks like:

    from harness import Desktop
    with Desktop(binary) as d:            # Xvfb, private HOME and XDG folders, WebKitWebDriver
        s = d.session()                   # starts the application with --automation; its window is the session
        s.wait_for("return document.readyState === 'complete'")
        v = s.run_async("kelpwick.invoke('overview').then(done, e => done({error: e}))")
        s.screenshot('overview.png')      # written to the test's output folder: look at it

Every process is started in its own process group and stopped by that group, never by name. A file system
still mounted in the private folders once they have all ended (a placeholder mount left behind) is detached and
fails the test.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Session:
    """One WebDriver session: the application's main window."""

    def __init__(self, base, sid, out):
        self.base, self.sid, self.out = base, sid, out

    def call(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"{self.base}/session/{self.sid}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')[:800]}") from None

    def run(self, script, *args):
        """Runs `script` (a function body) in the page; its return value."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, body, *args, timeout_ms=60000):
        """Runs `body` with `done(value)` and `args` in scope; the value passed to done()."""
        self.call("POST", "/timeouts", {"script": timeout_ms})
        script = "const done = arguments[arguments.length - 1]; const args = arguments;\n" + body
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)},
                         timeout=timeout_ms / 1000 + 30)

    def wait_for(self, condition, *args, timeout_ms=30000):
        """Waits inside the page until `condition` (a function body returning a truthy value) holds."""
        # Written into the script itself: the page's policy refuses eval and new Function.
        body = ("const test = (args) => { " + condition + "\n};\n"
                "const until = Date.now() + " + str(timeout_ms) + ";\n"
                "(function poll() { let v; try { v = test(args); } catch (e) {}\n"
                "  if (v) done(v); else if (Date.now() > until) done(null); else setTimeout(poll, 20); })();")
        v = self.run_async(body, *args, timeout_ms=timeout_ms + 5000)
        if not v:
            raise AssertionError(f"never held: {condition}")
        return v

    def navigate(self, url):
        return self.call("POST", "/url", {"url": url})

    def url(self):
        return self.call("GET", "/url")

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        return self.call("POST", f"/element/{self.find(css)}/click", {})

    def text(self, css):
        return self.call("GET", f"/element/{self.find(css)}/text")

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def screenshot(self, name):
        """Writes a PNG of the window into the output folder and returns its path. The first frame after a
        change may still be the previous one, so wait for two animation frames first."""
        self.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        png = base64.b64decode(self.call("GET", "/screenshot"))
        path = os.path.join(self.out, name)
        with open(path, "wb") as f:
            f.write(png)
        return path

    def close(self):
        try:
            self.call("DELETE", "", timeout=30)
        except Exception:
            pass


class Desktop:
    """Xvfb, a private home with its XDG folders, and WebKitWebDriver on a free loopback port."""

    def __init__(self, binary, out=None, env=None):
        self.binary = os.path.abspath(binary)
        self.out = out or os.environ.get("KW_GUI_OUT") or os.getcwd()
        os.makedirs(self.out, exist_ok=True)
        self.extra_env = env or {}
        self.procs = []
        self.sessions = []

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="kw-gui-")
        for d in ("home", "data", "cache", "config", "run"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        r, w = os.pipe()
        self.xvfb = self._spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + display, HOME=os.path.join(self.root, "home"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_RUNTIME_DIR=os.path.join(self.root, "run"), GTK_A11Y="none", NO_AT_BRIDGE="1",
                        WEBKIT_DISABLE_COMPOSITING_MODE="1", **self.extra_env)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.port = free_port()
        self.driver_log = open(os.path.join(self.out, "webdriver.log"), "w")
        self.driver = self._spawn(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=self.env,
                                  stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(500):
            try:
                with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                    if json.loads(r.read())["value"].get("ready"):
                        break
            except (OSError, ValueError):
                time.sleep(0.02)
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        return self

    @property
    def data_folder(self):
        return os.path.join(self.root, "data", "app.kelpwick.desktop")

    def session(self, args=()):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation", *args]}}}}
        req = urllib.request.Request(self.base + "/session", data=json.dumps(caps).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                sid = json.loads(r.read())["value"]["sessionId"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"new session: {e.code} {e.read().decode(errors='replace')[:800]}") from None
        s = Session(self.base, sid, self.out)
        self.sessions.append(s)
        return s

    def __exit__(self, kind, value, trace):
        for s in self.sessions:
            s.close()
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.driver_log.close()
        left = self._unmount_left()
        shutil.rmtree(self.root, ignore_errors=True)
        if left and kind is None:
            raise AssertionError(f"still mounted after the application ended: {left}")
        return False

    def _unmount_left(self):
        """The file systems still mounted in the private folders once every process has ended (a placeholder
        mount whose provider did not unmount it): detached so that nothing is left behind, and returned."""
        for _ in range(100):  # a provider unmounts a moment after its application ended
            left = mounts_under(self.root)
            if not left:
                return []
            time.sleep(0.1)
        for point in left:
            subprocess.run(["fusermount3", "-u", "-z", "--", point], stderr=subprocess.DEVNULL)
        return left


def mounts_under(root, kind=""):
    """Mount points at or below `root` (of file system types starting with `kind`), from this process's mount
    table."""
    root = os.path.realpath(root)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            inside = point == root or point.startswith(root + "/")
            if inside and fields[fields.index("-") + 1].startswith(kind):
                found.append(point)
    return found


def main(test):
    """Runs `test(binary)` from the command line `script.py BINARY`, printing a failure's traceback."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} BINARY")
    test(sys.argv[1])
    print("ok")
