#!/usr/bin/env python3
"""Starting the application: a second launch hands over to the running instance (and "--login" shows
nothing), and a data folder that cannot be made ends start-up with status 101 before any window."""
import os
import subprocess

from harness import Desktop, main


def launch(d, binary, *args):
    return subprocess.run([binary, *args], env=d.env, capture_output=True, text=True, timeout=60)


def test(binary):
    with Desktop(binary) as d:
        # A plain file where the data folder belongs.
        os.makedirs(os.path.dirname(d.data_folder), exist_ok=True)
        with open(d.data_folder, "w") as f:
            f.write("not a folder")
        r = launch(d, binary)
        assert r.returncode == 101, (r.returncode, r.stderr)
        assert "data folder" in r.stderr and d.data_folder in r.stderr, r.stderr
        assert "Kelpwick startup failed" not in r.stderr, r.stderr  # that text is for a shell that cannot be built
        os.remove(d.data_folder)

        s = d.session()
        s.wait_for("return document.readyState === 'complete' && window.kelpwick")
        assert os.stat(d.data_folder).st_mode & 0o777 == 0o700
        assert s.run_async("kelpwick.invoke('gui_hide').then(done);") is True
        s.wait_for("return document.visibilityState === 'hidden'")

        # A login-item start while running: the second process ends, the window stays hidden. A call made
        # afterwards is answered through the main loop behind anything the hand-over queued there.
        r = launch(d, binary, "--login")
        assert r.returncode == 0, (r.returncode, r.stderr)
        assert s.run_async("kelpwick.invoke('gui_echo', {value: 1}).then(done);") == 1
        assert s.run("return document.visibilityState;") == "hidden"

        # A plain second start brings the window back.
        r = launch(d, binary)
        assert r.returncode == 0, (r.returncode, r.stderr)
        s.wait_for("return document.visibilityState === 'visible'")


if __name__ == "__main__":
    main(test)
