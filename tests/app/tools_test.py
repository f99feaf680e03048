#!/usr/bin/env python3
"""The smart storage dialog and the duplicate organizer in the real window, against the real core and the SMB
peer: a backed-up task's old files are previewed, the policy saved and one file released from the dialog; the
remote tab lists it and the placeholder mount reads it back. The organizer finds a folder's duplicates. Both
pages are pictured in English, Korean and Arabic. Quitting unmounts the placeholders, and so does the end of a
silent start (the harness fails the suite for any mount left behind)."""
import os
import subprocess
import time

from harness import main, mounts_under
from app_test import add_destination, backup, gone, in_window, peer, pick_folder, xdotool

DAY = 86400
FOLDER = "kelpwick-tools"
LANGUAGES = ("en", "ko", "ar")


def write(path, data, age_days=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if age_days:
        then = time.time() - age_days * DAY
        os.utime(path, (then, then))


def fuse_mounts(root):
    return mounts_under(root, "fuse")


def language(u, code):
    u.choose(".language select", code)
    u.wait("return document.documentElement.lang === args[0]", code)


def pictures_in(u, name, languages=LANGUAGES):
    """`name`-<language>.png of the window in each language, the pointer out of the way (no tooltip in the
    picture); back in English."""
    xdotool(u.d, "mousemove", "--sync", "1", "1")
    for code in languages:
        language(u, code)
        u.shot(f"{name}-{code}.png")
    language(u, "en")


def test(binary):
    smb = peer("smb")
    work = os.path.join(os.environ.get("KW_SCRATCH_DIR", "/tmp"), "app-tools")
    subprocess.run(["rm", "-rf", work, os.path.join(smb["SMB_ROOT"], FOLDER)], check=True)
    source = os.path.join(work, "Documents")
    pictures = os.path.join(source, "Pictures")  # recent files: they stay local
    old = {"report.txt": b"quarterly report\n", "notes/minutes.md": b"# minutes\n" * 40}
    for rel, data in old.items():
        write(os.path.join(source, rel), data, age_days=12)
    write(os.path.join(source, "today.txt"), b"written today\n")
    photo = os.urandom(1 << 20)
    for rel in ("beach.jpg", "beach (1).jpg", "trip/beach.jpg", "scan.pdf", "copies/scan.pdf"):
        write(os.path.join(pictures, rel), b"%PDF scan\n" * 2000 if rel.endswith("pdf") else photo)

    # The folder chooser opens in the source: the task's folder, then the organizer's.
    in_window(binary, source, lambda d, u: walk(d, u, smb, source, pictures, old))


def walk(d, u, smb, source, pictures, old):
    u.wait("return document.readyState === 'complete' && window.kelpwick && document.querySelector('.empty-card')")
    add_destination(u, "nas", "127.0.0.1", smb["SMB_PORT"], smb["SMB_USER"], smb["SMB_PASSWORD"],
                    into=smb["SMB_SHARE"], folder=FOLDER, name="NAS")
    (target,) = u.overview()["targets"]
    u.click("[data-page=overview]")
    u.click(".empty-card .btn.primary")
    pick_folder(d, lambda: u.click("dialog[open] [data-test=select]"))
    u.wait("return document.querySelector('[data-test=source]')?.textContent === args[0]", source)
    u.choose("[name=target]", target["id"])
    u.click("dialog[open] [data-test=primary]")
    if u.wait("return !document.querySelector('dialog[open]') ? 'added' : "
              "document.querySelector('[data-test=preview]') && 'preview'") == "preview":
        u.click("dialog[open] [data-test=primary]")
        u.wait("return !document.querySelector('dialog[open]')")
    (task,) = u.overview()["tasks"]
    backup(u, task, "smart-00-backed-up.png")

    # The dialog from the task's badge: off, then the rules; files untouched for a week, by modification.
    u.click("[data-task] .badge-btn")
    u.click("[data-test=smart] [data-test=configure]")
    u.wait("return document.querySelector('[data-test=smart] :is([data-test=files], [data-test=no-files])')")
    u.choose("[data-test=smart] [name=basis]", "modified")
    u.type("[data-test=smart] [name=days]", "7")
    u.click("[data-test=smart] [data-test=preview]")
    u.wait("return document.querySelectorAll('[data-test=smart] [data-file]').length === 2")
    shown = u.s.run("return [...document.querySelectorAll('[data-test=smart] [data-file]')].map(e => e.dataset.file);")
    assert sorted(shown) == sorted(old), shown  # today's file stays local
    u.click("[data-test=smart] [data-test=review]")
    u.click("[data-test=smart] [data-test=confirm]")
    u.wait("return document.querySelector('[data-test=smart] [data-test=success]')", timeout_ms=60000)
    assert u.invoke("smart_status", {"id": task["id"], "retry": False})["policy"]["days"] == 7

    # Release one of them: it leaves the disk (into the Trash), the remote tab lists it, and the placeholder
    # folder's mount serves its bytes.
    u.click("[data-test=smart] [data-file='report.txt'] input")
    u.click("[data-test=smart] [data-test=release]")
    u.wait("return document.querySelectorAll('[data-test=smart] [data-file]').length === 1")
    pictures_in(u, "smart-confirm-release")
    u.click("[data-test=smart] [data-test=confirm]")
    u.wait("return document.querySelector('[data-test=smart] [data-test=success]')", timeout_ms=60000)
    assert not u.s.run("return document.querySelector('[data-test=smart] [data-test=result]');")
    assert not os.path.exists(os.path.join(source, "report.txt"))
    assert os.path.exists(os.path.join(source, "notes", "minutes.md"))
    u.click("[data-test=smart] [data-tab=storageRemote]")
    u.wait("return document.querySelector('[data-test=smart] [data-file=\"report.txt\"]')")
    assert u.s.run("return document.querySelectorAll('[data-test=smart] [data-file]').length;") == 1
    place = os.path.join(d.data_folder, "provider", "places", "Documents")
    mount = os.path.realpath(place)
    assert fuse_mounts(mount), f"no placeholder mount at {mount}"
    with open(os.path.join(place, "report.txt"), "rb") as f:
        assert f.read() == old["report.txt"]
    pictures_in(u, "smart-remote")
    u.click("[data-test=smart] [data-tab=storageEligible]")
    u.wait("return document.querySelector('[data-test=smart] [data-file=\"notes/minutes.md\"]')")
    pictures_in(u, "smart-local")
    u.s.run("document.querySelector('dialog[open] .dialog-head button').click();")
    u.wait("return !document.querySelector('dialog[open]')")

    # The organizer over the source: two groups in Pictures (the photo three times, the scan twice); the rest
    # is below the minimum size.
    u.click("[data-page=organizer]")
    pictures_in(u, "organizer-intro")
    u.click("[data-test=organizer] [data-test=open-settings]")
    pick_folder(d, lambda: u.click("[data-test=add-folders]"))
    u.wait("return document.querySelector('[data-test=remove-folder]')")
    u.type("[data-test=organizer-dialog] [name=minimum]", "0.01")
    pictures_in(u, "organizer-settings")
    u.click("[data-test=start-scan]")
    u.wait("return document.querySelector('[data-test=fig-groups]')?.textContent === '2'", timeout_ms=120000)
    pictures_in(u, "organizer-results")
    u.click("[data-test=open-review]")
    u.wait("return document.querySelector('[data-test=trash]')")
    pictures_in(u, "organizer-review")
    u.click("[data-test=review-cancel]")
    u.wait("return !document.querySelector('dialog[open]')")
    assert sorted(os.listdir(pictures)) == ["beach (1).jpg", "beach.jpg", "copies", "scan.pdf", "trip"]

    # Quit from the keyboard: the process ends and takes its placeholder mount with it.
    pid = int(open(os.path.join(d.data_folder, "scheduler-owner")).read())
    (window,) = xdotool(d, "search", "--onlyvisible", "--name", "^Kelpwick$")
    xdotool(d, "windowfocus", "--sync", window)
    xdotool(d, "key", "--clearmodifiers", "ctrl+q")
    assert gone(pid), "the application did not end on Ctrl+Q"
    assert not mounts_under(d.root), mounts_under(d.root)

    # A silent start mounts the task's placeholders again; the harness ends it with SIGTERM at the end and
    # fails the suite if the mount is still there after it.
    app = subprocess.Popen([d.binary, "--login"], env=dict(d.env), start_new_session=True)
    d.procs.append(app)
    for _ in range(300):
        if fuse_mounts(mount):
            break
        time.sleep(0.1)
    assert fuse_mounts(mount), "no placeholder mount after a silent start"
    with open(os.path.join(place, "report.txt"), "rb") as f:
        assert f.read() == old["report.txt"]


if __name__ == "__main__":
    main(test)
