#!/usr/bin/env python3
"""The page in the real window against the real core and an SFTP peer: add SFTP, SMB and WebDAV destinations
through the wizard (browse, create a folder, the connection test with its steps in order), see them listed, open the task editor on
it, switch languages (the core stores the choice) and change a setting; screenshots in English, Japanese and
Arabic."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from harness import Desktop, main
from xwd_png import capture


def peer_env(name):
    env = {}
    with open(os.path.join(os.environ["KW_PEER_DIR"], name, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


def fill(s, css, value):
    """Types into a field the way the page hears it (an input event)."""
    s.run("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
          "el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));",
          css, value)


def click(s, css):
    s.wait_for("const el = document.querySelector(args[0]); return el && !el.disabled", css)
    s.run("document.querySelector(arguments[0]).click()", css)


def shot(s, name):
    """A picture of the screen for a person to look at, once the page has drawn its fonts and images. Taken from
    the X server (xwd): the web view's own capture stalls after its first picture under Xvfb."""
    s.run_async("document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
    s.wait_for("return [...document.images].every(i => i.complete)")
    capture(s.display, os.path.join(s.out, name))


IDLE = "return document.querySelector('[data-test=listing]') && !document.querySelector('dialog[open] fieldset').disabled"
# The first listing after the connection step is of the server's root, which an account may not be allowed to read
# (a root folder only its owner can list): then the wizard says so and the path is entered by hand.
OPENED = ("return (document.querySelector('[data-test=listing]') || document.querySelector('[data-test=wizard-error]'))"
          " && !document.querySelector('dialog[open] fieldset').disabled")
STEPS = ["Testing access", "Connecting to server", "Checking folder", "Writing test file",
         "Reading and verifying the test file", "Checking conditional writes", "Deleting the test file",
         "Saving credentials"]


def open_connection(s, kind, protocol, fields):
    """The wizard from the Destinations page's button: a kind, maybe another protocol, the connection, Next."""
    click(s, "[data-page='targets']")
    click(s, ".page-header .btn.primary")
    click(s, f"[data-kind='{kind}']")
    if protocol:
        s.run("const sel = document.querySelector(\"select[name='protocol']\"); sel.value = arguments[0];"
              "sel.dispatchEvent(new Event('change'))", protocol)
    for name, value in fields.items():
        fill(s, f"input[name='{name}']", value)
    click(s, "[data-test='wizard-primary']")
    s.wait_for(OPENED)


def browse_to(s, path):
    fill(s, "input[name='folder']", path)
    s.run("document.querySelector(\"input[name='folder']\").dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))")
    s.wait_for(IDLE)


def test_and_save(s, name):
    """Tests and saves; the button's labels follow the channel, in the order the core reports its steps."""
    fill(s, "input[name='name']", name)
    steps = s.run_async("""
        const seen = [];
        const label = () => document.querySelector('[data-test=wizard-primary]').textContent.trim();
        const watch = new MutationObserver(() => { const l = label(); if (seen[seen.length - 1] !== l) seen.push(l); });
        watch.observe(document.body, {subtree: true, childList: true, characterData: true});
        document.querySelector('[data-test=wizard-primary]').click();
        const until = Date.now() + 60000;
        (function wait() {
          const error = document.querySelector('[data-test=wizard-error]');
          if (error) seen.push('error: ' + error.textContent);
          else if (Date.now() > until) seen.push('stuck');
          if (error || Date.now() > until || !document.querySelector('dialog[open] [data-test=wizard-primary]')) {
            watch.disconnect(); done(seen);
          } else setTimeout(wait, 20);
        })();
    """, timeout_ms=90000)
    shown = [label for label in steps if label in STEPS]
    assert shown == sorted(shown, key=STEPS.index) and len(set(shown)) >= 3, (name, steps)
    s.wait_for("return [...document.querySelectorAll('[data-target] .task-name')].some(e => e.textContent === args[0])", name)


class Keyring:
    """An unlocked Secret Service on this test's session bus (the destination's password is saved there), in a
    home of its own; stopped by its pid."""

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="kw-ui-keyring-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))
        before = set(self._daemons())
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"kw-ui-test", env=env,
                       capture_output=True, check=True, timeout=30)
        self.pids = [p for p in self._daemons() if p not in before and self._home_of(p) == self.home]
        return self

    @staticmethod
    def _daemons():
        out = subprocess.run(["pgrep", "-x", "gnome-keyring-d"], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    @staticmethod
    def _home_of(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
            return env.get(b"HOME", b"").decode()
        except OSError:
            return None

    def __exit__(self, *exc):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


def test(binary):
    with Keyring():
        run(binary)


def run(binary):
    sftp = peer_env("sshd")
    ca = peer_env("webdav")["CA_CERT"]
    with Desktop(binary, env={"KW_CA_CERT": ca}) as d:
        s = d.session()
        s.display = d.env["DISPLAY"]
        s.wait_for("return document.querySelector('.empty-card button:enabled')")
        shot(s, "first-start-en.png")

        # The SFTP destination, through the wizard.
        open_connection(s, "remoteServer", None, {"address": "127.0.0.1", "port": sftp["SSHD_PORT"],
                        "user": sftp["SSHD_USER"], "password": sftp["SSHD_PASSWORD"],
                        "fingerprint": sftp["SSHD_FINGERPRINT"]})
        # The server lists from its root; the account may write only in its home.
        browse_to(s, sftp["SSHD_HOME"].strip("/"))
        folder = f"kelpwick-ui-{os.getpid()}"
        fill(s, "input[name='newFolder']", folder)
        click(s, "input[name='newFolder'] + button")
        s.wait_for("return document.querySelector('[data-test=full-address]').textContent.includes(args[0])"
                   " && document.querySelector('[data-test=listing]') && !document.querySelector('dialog[open] fieldset').disabled",
                   folder)
        test_and_save(s, "Peer")
        assert os.path.isdir(os.path.join(sftp["SSHD_HOME"], folder)), "the folder was created on the peer"

        # SMB needs its share; WebDAV takes its root.
        smb = peer_env("smb")
        open_connection(s, "nas", None, {"address": smb["SMB_HOST"], "port": smb["SMB_PORT"], "user": smb["SMB_USER"],
                                         "password": smb["SMB_PASSWORD"]})
        browse_to(s, smb["SMB_SHARE"])
        test_and_save(s, "Share")
        dav = peer_env("webdav")
        open_connection(s, "remoteServer", "WebDAV", {"address": dav["HOST"], "port": dav["PORT"], "user": dav["USER"],
                                                      "password": dav["PASSWORD"]})
        test_and_save(s, "DAV")
        names = s.run("return [...document.querySelectorAll('[data-target] .task-name')].map(e => e.textContent)")
        assert sorted(names) == ["DAV", "Peer", "Share"], names
        shot(s, "destinations-en.png")

        # The editor opens on the new destination; the settings go through the real agent and stay.
        click(s, "[data-page='overview']")
        s.wait_for("return document.querySelector('.page-header .btn.primary')?.textContent.includes('New task')")
        for lang in ("en", "ja", "ar"):
            if lang != "en":
                s.run("const sel = document.querySelector('.language select'); sel.value = arguments[0];"
                      "sel.dispatchEvent(new Event('change'))", lang)
                s.wait_for("return document.documentElement.lang === args[0]", lang)
            shot(s, f"overview-{lang}.png")
            click(s, ".page-header .btn.primary")
            s.wait_for("return document.querySelector('dialog[open] select[name=target]')?.value")
            height = s.run("return document.querySelector('dialog[open] fieldset').getBoundingClientRect().height")
            assert height > 300, f"the editor's form is drawn ({height} px)"
            shot(s, f"editor-{lang}.png")
            click(s, "dialog[open] .dialog-head button")
            s.wait_for("return !document.querySelector('dialog[open]')")
        assert s.run("return document.documentElement.dir") == "rtl"
        stored = s.run_async("kelpwick.invoke('preferences').then(p => done(p.language), e => done({error: e}))")
        assert stored == 5, stored

        click(s, "[data-page='settings']")
        s.wait_for("return document.querySelector('input[name=notifySuccess]')")
        before = s.run("return document.querySelector('input[name=notifySuccess]').checked")
        click(s, "input[name=notifySuccess]")
        s.wait_for("return document.querySelector('input[name=notifySuccess]').checked === args[0]", not before)
        shot(s, "settings-ar.png")


if __name__ == "__main__":
    main(test)
