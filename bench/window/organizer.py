#!/usr/bin/env python3
"""The duplicate organizer's page in the real window against the real core: a tree of GROUPS groups of three
identical files is scanned through the page, then the page is timed by apps/desktop/ui/bench/organizer-steps.js
(first drawing of the report, a keep box toggled, a rule for all groups chosen and applied), REPEATS times.
Prints the medians as JSON.
usage: organizer.py KELPWICK TREE GROUPS REPEATS"""
import json
import os
import sys

from app_test import in_window, pick_folder

STEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "desktop", "ui", "bench",
                     "organizer-steps.js")


def tree(root, groups):
    """Each group: Pictures/set-N/photo-G.jpg, its "(1)" copy beside it and a copy under Documents. Kept while
    its description matches."""
    marker = root + ".done"
    description = f"{groups} v1"
    if os.path.exists(marker) and open(marker).read() == description:
        return
    for g in range(groups):
        data = b"group %d of the organizer benchmark\n" % g
        for rel in (f"Pictures/set-{g // 1000}/photo-{g}.jpg", f"Pictures/set-{g // 1000}/photo-{g} (1).jpg",
                    f"Documents/set-{g // 1000}/photo-{g}.jpg"):
            path = os.path.join(root, rel)
            if g % 1000 == 0:
                os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    with open(marker, "w") as f:
        f.write(description)


def median(xs):
    return sorted(xs)[len(xs) // 2]


def bench(d, u, repeats):
    steps = open(STEPS).read()
    u.wait("return document.readyState === 'complete' && window.kelpwick && document.querySelector('[data-page=organizer]')")
    u.click("[data-page=organizer]")
    u.click("[data-test=organizer] [data-test=open-settings]")
    pick_folder(d, lambda: u.click("[data-test=add-folders]"))
    u.wait("return document.querySelector('[data-test=remove-folder]')")
    u.type("[data-test=organizer-dialog] [name=minimum]", "0")
    figures = {"paint": [], "toggle": [], "impact": [], "apply": []}
    for r in range(repeats):
        if r:
            u.click("[data-test=organizer] [data-test=open-settings]")
        u.s.run(steps + "\nwindow.__kwPaint = null; __kwBench.firstPaint().then((v) => { window.__kwPaint = v; });")
        u.click("[data-test=start-scan]")
        figures["paint"].append(u.wait("return window.__kwPaint", timeout_ms=900000))
        for _ in range(10):
            figures["toggle"].append(u.s.run_async(steps + "\n__kwBench.toggle().then(done);"))
        u.click("[data-test=open-bulk]")
        u.wait("return document.querySelector('[data-test=bulk-copies]')")
        figures["impact"].append(u.s.run_async(steps + "\n__kwBench.bulkImpact().then(done);"))
        figures["apply"].append(u.s.run_async(steps + "\n__kwBench.bulkApply().then(done);"))
    print(json.dumps({k: median(v) for k, v in figures.items()}))


def main():
    binary, root, groups, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    tree(root, groups)
    in_window(binary, root, lambda d, u: bench(d, u, repeats))


if __name__ == "__main__":
    main()
