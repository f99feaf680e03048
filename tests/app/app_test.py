#!/usr/bin/env python3
"""A user's first day with Kelpwick, in the real window of the real executable, against real servers: every
step does what the user does in the page and checks what the user would check, in the page and on the
servers, in the catalog and in the keyring. Screenshots of each step go to the output folder."""
import json
import os
import sqlite3
import subprocess
import sys
import time

from harness import Desktop, main
from close_test import close_button, display_shot
import desktop_services

ENTER = "\ue007"
FOLDER = "kelpwick-suite"


def peer(name):
    values = {}
    with open(os.path.join(os.environ["KW_PEER_DIR"], name, "env")) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                values[k] = v
    return values


class User:
    """What one person does with the window: clicks, types, reads."""

    def __init__(self, desktop, session):
        self.d, self.s = desktop, session

    def wait(self, condition, *args, timeout_ms=20000):
        return self.s.wait_for(condition, *args, timeout_ms=timeout_ms)

    def click(self, css):
        self.wait("return document.querySelector(args[0]) && !document.querySelector(args[0]).disabled", css)
        for _ in range(50):
            try:
                return self.s.click(css)
            except Exception as e:  # still moving in (a dialog opening): the user's click lands a moment later
                if "not interactable" not in str(e):
                    raise
                time.sleep(0.05)
        self.s.run("document.querySelector(arguments[0]).click();", css)

    def type(self, css, text):
        self.wait("return document.querySelector(args[0])", css)
        for attempt in range(60):
            try:
                el = self.s.find(css)
                self.s.call("POST", f"/element/{el}/clear", {})
                return self.s.call("POST", f"/element/{el}/value", {"text": str(text)})
            except Exception as e:  # a dialog still moving in, or a step being replaced
                if "not interactable" not in str(e) or attempt == 59:
                    raise
                time.sleep(0.05)

    def choose(self, css, value):
        """Picks an option of a select as the user does (the page listens to change)."""
        self.wait("return document.querySelector(args[0])", css)
        self.s.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change', {bubbles: true}));", css, value)

    def invoke(self, command, args=None):
        v = self.s.run_async("kelpwick.invoke(args[0], args[1] || {}).then(v => done({v}), e => done({e}))",
                             command, args)
        if "e" in v:
            raise AssertionError(f"{command}: {v['e']}")
        return v.get("v")

    def overview(self):
        return self.invoke("overview")

    def shot(self, name, page=True):
        """A picture of the display. The X server shows a frame after the page has drawn it: wait for two
        animation frames and for the window's drawing to reach the server first."""
        if page:
            self.s.run_async("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 50)));")
            subprocess.run(["xdotool", "sleep", "0.2"], env=self.d.env, timeout=30)
        return display_shot(self.d, name)


def xdotool(d, *args):
    return subprocess.run(["xdotool", *args], env=d.env, capture_output=True, text=True, timeout=30).stdout.split()


def pick_folder(d, open_it):
    """Opens the toolkit's folder chooser with `open_it()` and chooses the folder it shows with its Open button.
    It starts in the application's working folder (the suite's settings ask for that), the source folder."""
    before = set(xdotool(d, "search", "--onlyvisible", "--class", "."))
    open_it()
    for _ in range(400):
        chooser = [w for w in xdotool(d, "search", "--onlyvisible", "--class", ".") if w not in before]
        if chooser:
            break
        time.sleep(0.05)
    else:
        raise AssertionError("the folder chooser never opened")
    wid = chooser[-1]
    time.sleep(1)  # its list fills in; xdotool cannot wait for a GTK widget
    geometry = dict(line.strip().split(": ", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", wid], env=d.env, capture_output=True, text=True).stdout.splitlines()[1:])
    x, y = (int(v) for v in geometry["Position"].split()[0].split(","))
    w, h = (int(v) for v in geometry["Geometry"].split("x"))
    display_shot(d, "03-folder-chooser.png")
    xdotool(d, "mousemove", "--sync", str(x + w - 45), str(y + h - 23))
    xdotool(d, "click", "1")


def tree(root):
    """Every file below `root`: relative path -> bytes."""
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            full = os.path.join(folder, n)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root)] = f.read()
    return out


def backup(u, task, shot):
    """Starts the task by hand from its row and waits until the row shows its end; what the row showed while
    the run went on (its status words)."""
    u.s.run("""
        window.__seen = [];
        const o = new MutationObserver(() => {
          const w = document.querySelector('.task-status [data-test=run-status]');
          if (w && window.__seen[window.__seen.length - 1] !== w.textContent) window.__seen.push(w.textContent);
        });
        o.observe(document.body, {subtree: true, childList: true, characterData: true});
        window.__observer = o;""")
    u.click("[data-test=start]")
    u.wait("return !document.querySelector('.task-status [data-test=run-status]') && window.__seen.length > 0",
           timeout_ms=120000)
    u.shot(shot)
    return u.s.run("window.__observer.disconnect(); return window.__seen;")


def catalog(d, sql, *args):
    db = sqlite3.connect(os.path.join(d.data_folder, "catalog.sqlite"), timeout=30)
    try:
        with db:
            return db.execute(sql, args).fetchall()
    finally:
        db.close()


def big_files(source, count, tag):
    os.makedirs(os.path.join(source, "big"), exist_ok=True)
    for i in range(count):
        with open(os.path.join(source, "big", f"{i:02}.bin"), "wb") as f:
            f.write(tag + os.urandom(4 << 20))


def geometry(d, wid):
    g = dict(line.strip().split(": ", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", wid], env=d.env, capture_output=True, text=True).stdout.splitlines()[1:])
    x, y = (int(v) for v in g["Position"].split()[0].split(","))
    w, h = (int(v) for v in g["Geometry"].split("x"))
    return x, y, w, h


def new_window(d, before):
    for _ in range(600):
        found = [w for w in xdotool(d, "search", "--onlyvisible", "--class", ".") if w not in before]
        if found:
            return found[-1]
        time.sleep(0.05)
    raise AssertionError("no new window appeared")


def gone(pid):
    for _ in range(1200):
        if not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z":
            return True
        time.sleep(0.1)
    return False


TRAY_PATH = "/org/ayatana/NotificationItem/background"


def tray_items(env, pid):
    """The bus connections of process `pid` that serve a menu-bar item."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.ListNames"], env=env, capture_output=True, text=True).stdout
    found = []
    for name in (w.strip('"') for w in out.split()):
        if not name.startswith(":"):
            continue
        owner = gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if f"(uint32 {pid}," in owner and "objectpath" in gdbus(
                env, "--dest", name, "--object-path", TRAY_PATH, "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem", "Menu"):
            found.append(name)
    return found


def gdbus(env, *args):
    return subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True,
                          timeout=30).stdout


def tray_click(env, pid, label):
    """Clicks the menu-bar item's entry `label`, as the panel does over dbusmenu."""
    import re
    (name,) = tray_items(env, pid)
    path = TRAY_PATH
    menu = re.search(r"objectpath '([^']+)'", gdbus(env, "--dest", name, "--object-path", path, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")).group(1)
    layout = gdbus(env, "--dest", name, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout",
                   "0", "int32 -1", "@as []")
    ids = [int(i) for i, l in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout) if l == label]
    assert ids, (label, layout)
    gdbus(env, "--dest", name, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", str(ids[0]),
          "clicked", "<''>", "uint32 0")


def add_destination(u, kind, host, port, user, password, extra=None, into=None, folder=FOLDER, name=""):
    u.click(".locations-head .icon-btn")
    u.wait("return document.querySelector('[data-kind]')")
    u.click(f"[data-kind={kind}]")
    u.type("[name=address]", host)
    u.type("[name=port]", port)
    u.type("[name=user]", user)
    u.type("[name=password]", password)
    if extra:
        u.type("[name=fingerprint]", extra)
    u.click("[data-test=wizard-primary]")
    # The server's root comes first; where the account may not list it, the wizard says so and the path is typed.
    u.wait("return document.querySelector('[data-test=listing]') || document.querySelector('[data-test=wizard-error]')")
    if into:  # typed, as a user who knows the path does; then opened with Enter
        u.type("[name=folder]", into + ENTER)
        u.wait("return document.querySelector('[data-test=full-address]').textContent.includes(args[0])", into)
    u.type("[name=newFolder]", folder + ENTER)
    u.wait("return document.querySelector('[data-test=full-address]').textContent.includes('/' + args[0] + ' ')",
           folder)
    u.type("[name=name]", name)
    u.shot(f"wizard-{kind}.png")
    u.click("[data-test=wizard-primary]")
    u.wait("return !document.querySelector('dialog[open] [data-test=wizard-primary]')", timeout_ms=90000)


def test(binary):
    sftp, smb = peer("sshd"), peer("smb")
    work = os.path.join(os.environ.get("KW_SCRATCH_DIR", "/tmp"), "app-suite")
    # The servers keep their folders between runs of the peers: start from none of ours.
    subprocess.run(["rm", "-rf", work, os.path.join(sftp["SSHD_HOME"], FOLDER), os.path.join(smb["SMB_ROOT"], FOLDER)],
                   check=True)
    source = os.path.join(work, "Documents")
    os.makedirs(os.path.join(source, "notes"))
    files = {"report.txt": b"first report\n", "notes/todo.md": b"- back up\n", "photo.bin": os.urandom(3 << 20)}
    for rel, data in files.items():
        with open(os.path.join(source, rel), "wb") as f:
            f.write(data)

    in_window(binary, source, lambda d, u: walk(d, u, sftp, smb, source, files))


def in_window(binary, folder, walk):
    """Runs `walk(desktop, user)` in the application's first window, with the desktop's services, the folder
    chooser opening in `folder` (the application's working folder) and a picture of the screen on a failure."""
    out = os.environ.get("KW_GUI_OUT")
    if out and os.path.isdir(out):  # pictures of an earlier run would pass for this one's
        for name in os.listdir(out):
            if name.endswith(".png"):
                os.remove(os.path.join(out, name))
    bus = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    os.chdir(folder)
    env = {"DBUS_SYSTEM_BUS_ADDRESS": bus, "LANG": "C.UTF-8", "GSETTINGS_BACKEND": "keyfile"}
    with Desktop(binary, env=env) as d:
        keyfile = os.path.join(d.env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        desktop_services.start(d)
        u = User(d, d.session())
        try:
            walk(d, u)
        except BaseException:
            u.shot("failed.png", page=False)
            raise


def walk(d, u, sftp, smb, source, files):
    if True:

        # First start: an empty overview, asking for a destination first.
        u.wait("return document.readyState === 'complete' && window.kelpwick && document.querySelector('.empty-card')")
        assert u.overview() == {"tasks": [], "targets": [], "runs": []}, u.overview()
        u.shot("01-first-start.png")

        # Two destinations through the wizard: SFTP (into a new folder of the login's home) and SMB (a new folder
        # in a share). The test of each saves the password in the keyring and the destination in the catalog.
        add_destination(u, "remoteServer", "127.0.0.1", sftp["SSHD_PORT"], sftp["SSHD_USER"],
                        sftp["SSHD_PASSWORD"], extra=sftp["SSHD_FINGERPRINT"], into=sftp["SSHD_HOME"].lstrip("/"),
                        name="Server")
        add_destination(u, "nas", "127.0.0.1", smb["SMB_PORT"], smb["SMB_USER"], smb["SMB_PASSWORD"],
                        into=smb["SMB_SHARE"], name="NAS")
        targets = {t["endpoint"]["name"]: t for t in u.overview()["targets"]}
        assert sorted(targets) == ["NAS", "Server"], targets
        assert targets["Server"]["endpoint"]["unc"].startswith("sftp://127.0.0.1"), targets
        assert os.path.isdir(os.path.join(sftp["SSHD_HOME"], FOLDER))
        assert os.path.isdir(os.path.join(smb["SMB_ROOT"], FOLDER))
        kept = desktop_services.secrets(d.env)
        assert sorted(secret for _, secret in kept) == sorted([sftp["SSHD_PASSWORD"], smb["SMB_PASSWORD"]]), kept
        u.wait("return document.querySelectorAll('[id^=destination-]').length === 2")
        u.shot("02-destinations.png")

        # A task: the source folder from the toolkit's chooser, the SMB destination (it allows removals), every
        # hour, keeping the last ten versions of a changed file (which asks for a preview first).
        u.click("[data-page=overview]")
        u.click(".empty-card .btn.primary")
        pick_folder(d, lambda: u.click("dialog[open] [data-test=select]"))
        u.wait("return document.querySelector('[data-test=source]')?.textContent === args[0]", source)
        assert u.s.run("return document.querySelector('dialog[open] [name=name]').value;") == "Documents"
        u.choose("[name=target]", targets["NAS"]["id"])
        u.choose("[name=frequency]", "interval")
        u.type("[name=interval]", "1")
        u.choose("[name=unit]", "hours")
        u.choose("[name=onChange]", "lastTen")
        u.shot("04-task-editor.png")
        u.click("dialog[open] [data-test=primary]")
        u.wait("return document.querySelector('[data-test=preview]')")
        u.shot("05-retention-preview.png")
        u.click("dialog[open] [data-test=primary]")
        u.wait("return !document.querySelector('dialog[open]')")
        (task,) = u.overview()["tasks"]
        assert (task["name"], task["source"], task["target"]) == ("Documents", source, targets["NAS"]["id"]), task
        assert task["schedule"]["frequency"] == "interval" and task["schedule"]["unit"] == "hours", task
        assert task["retention"]["on_change"] == "lastTen", task
        u.shot("06-task-added.png")
        target_root = os.path.join(smb["SMB_ROOT"], FOLDER, task["destination"])

        # Back up by hand and watch it to the end: the row shows the run while it goes on, then success.
        seen = backup(u, task, "07-first-backup.png")
        assert seen, "the row never showed the run while it went on"
        assert tree(target_root) == files, sorted(tree(target_root))
        assert u.s.run("return document.querySelector('[data-test=status-word]').textContent;") == "Success"
        runs = u.invoke("history", {"offset": 0})
        assert [(r["task"], r["error"], r["finished"] is not None, r["scheduled_at"]) for r in runs] == \
            [(task["id"], None, True, None)], runs

        # Change files and back up again: the new content is current, the replaced one kept as a version, the
        # deleted file's copy kept (the task keeps deleted files' copies).
        with open(os.path.join(source, "report.txt"), "wb") as f:
            f.write(b"second report, longer\n")
        os.remove(os.path.join(source, "notes", "todo.md"))
        with open(os.path.join(source, "new.txt"), "wb") as f:
            f.write(b"new\n")
        backup(u, task, "08-second-backup.png")
        stored = tree(target_root)
        for rel, data in {"report.txt": b"second report, longer\n", "new.txt": b"new\n",
                          "notes/todo.md": files["notes/todo.md"], "photo.bin": files["photo.bin"]}.items():
            assert stored.pop(rel) == data, rel
        assert not stored, sorted(stored)
        everything = tree(os.path.join(smb["SMB_ROOT"], FOLDER))
        kept = [p for p, data in everything.items() if data == b"first report\n"]
        assert len(kept) == 1 and not kept[0].startswith(task["destination"] + "/report"), kept  # numbered apart
        runs = u.invoke("history", {"offset": 0})
        assert [(r["error"], r["incremental"]) for r in runs] == [(None, True), (None, False)], runs

        # History shows both runs; the versions of report.txt are the two, the newest current.
        u.click("[data-page=runs]")
        u.wait("return document.querySelectorAll('[data-test=history] [data-test=run-status]').length === 2")
        u.shot("09-history.png")
        u.click("[data-page=overview]")
        u.s.run("document.querySelector('article.task .icon-btn').click();")
        u.wait("return document.querySelector('dialog[open] .filter input')")
        u.type("dialog[open] .filter input", "report" + ENTER)
        u.wait("return document.querySelectorAll('dialog[open] .version-row').length === 2")
        rows = u.s.run("return [...document.querySelectorAll('dialog[open] .version-row')].map(r => r.innerText);")
        assert "v2\nCurrent copy\n22 B" in rows[0] and "v1\nPrevious version\n13 B" in rows[1], rows
        u.shot("10-versions.png")
        u.s.run("document.querySelector('dialog[open]').querySelector('.dialog-head button').click();")
        u.wait("return !document.querySelector('dialog[open]')")

        # Pause, resume and cancel a run that has work to do: paused at its first report, it holds; resumed,
        # it goes on; cancelled, it ends as cancelled and the row is free again.
        big_files(source, 40, b"one")
        u.click("[data-test=start]")
        u.click("[data-test=pause]")
        u.wait("return document.querySelector('[data-test=resume]')", timeout_ms=60000)
        u.shot("11-paused.png")
        u.click("[data-test=resume]")
        u.click("[data-test=cancel]")
        u.wait("return !document.querySelector('.task-status [data-test=run-status]')", timeout_ms=60000)
        runs = u.invoke("history", {"offset": 0})
        assert runs[0]["error"] == "cancelled", runs[0]
        u.shot("12-cancelled.png")

        # A scheduled run starts by itself: the task falls due now (as an hour later would), the scheduler is
        # woken by a change of settings, and the run is recorded as scheduled and complete.
        catalog(d, "UPDATE tasks SET next_at = unixepoch() WHERE id = ?", task["id"])
        u.invoke("set_preference", {"key": "notifySuccess", "value": True})
        for _ in range(1200):  # the scheduled run sends the page nothing while it goes on: its record tells
            runs = u.invoke("history", {"offset": 0})
            if runs[0]["scheduled_at"] is not None and runs[0]["finished"] is not None:
                break
            time.sleep(0.1)
        assert runs[0]["scheduled_at"] is not None and runs[0]["error"] is None, runs[0]
        stored = tree(target_root)
        assert all(stored[f"big/{i:02}.bin"][:3] == b"one" for i in range(40)), sorted(stored)
        u.shot("13-scheduled.png")

        # Arabic and back: the page reads right to left in Arabic, and the setting is kept.
        u.choose(".language select", "ar")
        u.wait("return document.documentElement.dir === 'rtl'")
        assert u.invoke("preferences")["language"] != 2
        u.shot("14-arabic.png")
        u.choose(".language select", "en")
        u.wait("return document.documentElement.dir === 'ltr'")
        assert u.invoke("preferences")["language"] == 2

        # Smart storage: a file not touched for ten days is released to a placeholder; the local file goes to
        # the Trash and the placeholder under the mount reads back exactly its content.
        old = time.time() - 10 * 86400
        os.utime(os.path.join(source, "report.txt"), (old, old))
        backup(u, task, "15-backup-before-release.png")
        policy = {"basis": "modified", "days": 7, "automatic": False, "protection": 7, "free_gb": 0, "mirror": None}
        preview = u.invoke("smart_preview", {"id": task["id"], "days": 7, "basis": "modified", "offset": 0,
                                             "kept": False})
        u.invoke("smart_save", {"id": task["id"], "policy": policy, "token": preview["token"]})
        preview = u.invoke("smart_preview", {"id": task["id"], "days": 7, "basis": "modified", "offset": 0,
                                             "kept": False})
        assert [f["path"] for f in preview["files"]] == ["report.txt"], preview
        failures = u.invoke("smart_release", {"id": task["id"], "offset": 0, "token": preview["token"],
                                              "selected": ["report.txt"]})
        assert failures == [], failures
        places = os.path.join(d.data_folder, "provider", "places")
        (place,) = os.listdir(places)
        with open(os.path.join(places, place, "report.txt"), "rb") as f:
            assert f.read() == b"second report, longer\n"
        assert not os.path.exists(os.path.join(source, "report.txt"))
        u.shot("16-released.png")

        # Find duplicates in the source and move the second copy to the Trash: the kept copy stays, the other is
        # in the user's Trash with its bytes, nothing else moved.
        with open(os.path.join(source, "photo copy.bin"), "wb") as f:
            f.write(files["photo.bin"])
        u.click("[data-page=organizer]")
        u.click("[data-test=organizer] [data-test=open-settings]")
        pick_folder(d, lambda: u.click("[data-test=add-folders]"))
        u.wait("return document.querySelector('[data-test=remove-folder]')")
        u.type("[data-test=organizer-dialog] [name=minimum]", "1")
        u.shot("17-organizer-settings.png")
        u.click("[data-test=start-scan]")
        u.wait("return document.querySelector('[data-test=fig-groups]')?.textContent === '1'", timeout_ms=120000)
        u.shot("18-duplicates.png")
        u.click("[data-test=open-review]")
        u.click("[data-test=trash]")
        u.wait("return document.querySelector('[data-test=moved]')", timeout_ms=60000)
        u.shot("19-moved-to-trash.png")
        left = [n for n in ("photo.bin", "photo copy.bin") if os.path.exists(os.path.join(source, n))]
        assert len(left) == 1, left
        trash = os.path.join(d.env["XDG_DATA_HOME"], "Trash", "files")
        moved = [n for n in os.listdir(trash) if open(os.path.join(trash, n), "rb").read() == files["photo.bin"]]
        assert len(moved) == 1 and len(os.listdir(trash)) == 2, os.listdir(trash)  # with the released report
        u.click("[data-page=overview]")

        # Quit (Ctrl+Q) while a run works: the question, "quit when finished", the run ends and so does the
        # process, with the run complete.
        big_files(source, 10, b"two")
        pid = int(open(os.path.join(d.data_folder, "scheduler-owner")).read())
        u.click("[data-test=start]")
        u.wait("return document.querySelector('.task-status [data-test=run-status]')")
        (main_window,) = xdotool(d, "search", "--onlyvisible", "--name", "^Kelpwick$")
        before = set(xdotool(d, "search", "--onlyvisible", "--class", "."))
        xdotool(d, "windowfocus", "--sync", main_window)
        xdotool(d, "key", "--clearmodifiers", "ctrl+q")
        question = new_window(d, before)
        time.sleep(0.5)  # drawn; xdotool cannot wait for GTK
        u.shot("20-quit-question.png", page=False)
        x, y, w, h = geometry(d, question)
        xdotool(d, "mousemove", "--sync", str(x + w * 3 // 4), str(y + h - 20))
        xdotool(d, "click", "1")
        assert gone(pid), "the application did not end after its run"
        (last,) = catalog(d, "SELECT error, finished IS NOT NULL FROM runs ORDER BY id DESC LIMIT 1")
        assert last == (None, 1), last
        stored = tree(target_root)
        assert all(stored[f"big/{i:02}.bin"][:3] == b"two" for i in range(10)), "the last run did not finish"

        # Start again silently as at login: no window; the menu-bar item's "Open" shows it.
        env = dict(d.env)
        app = subprocess.Popen([d.binary, "--login"], env=env, start_new_session=True)
        d.procs.append(app)
        for _ in range(300):
            if tray_items(env, app.pid):
                break
            time.sleep(0.1)
        assert tray_items(env, app.pid), "no menu-bar item after a silent start"
        assert not xdotool(d, "search", "--onlyvisible", "--name", "^Kelpwick$"), "a window after a silent start"
        tray_click(env, app.pid, "Open Kelpwick")
        for _ in range(600):
            if xdotool(d, "search", "--onlyvisible", "--name", "^Kelpwick$"):
                break
            time.sleep(0.05)
        assert xdotool(d, "search", "--onlyvisible", "--name", "^Kelpwick$"), "the item did not open the window"
        time.sleep(1)
        u.shot("21-opened-from-tray.png", page=False)


if __name__ == "__main__":
    main(test)
