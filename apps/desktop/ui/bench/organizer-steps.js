// The organizer benchmark's steps, run inside the page: in Chromium (bench/organizer.mjs, playwright) and in the
// real window (bench/window, WebDriver), so both engines are timed by the same code. Each step resolves with
// milliseconds, up to the frame that shows its result.
window.__kwBench ??= (() => {
  const frame = (t0, resolve) => requestAnimationFrame(() => resolve(performance.now() - t0));
  const until = (test, then) => {
    const poll = () => (test() ? then() : setTimeout(poll, 0));
    poll();
  };
  const changed = (el, t0, resolve) => {
    const before = el.textContent;
    return () => until(() => el.textContent !== before, () => frame(t0, resolve));
  };
  return {
    // Called before the scan starts; resolves once its reply (the page's mark) is drawn: summary, the 40
    // group buttons of the first page and the selected group.
    firstPaint: () => {
      performance.clearMarks('kw-scan-reply');
      window.__kwToggled = undefined;
      return new Promise((resolve) =>
        until(
          () =>
            performance.getEntriesByName('kw-scan-reply').length &&
            document.querySelectorAll('[data-group]').length === 40 &&
            document.querySelector('[data-test="group"]'),
          () => frame(performance.getEntriesByName('kw-scan-reply')[0].startTime, resolve),
        ),
      );
    },
    // A keep box of the selected group that was unchecked at the first call (so it is never the only kept
    // copy's): click to the pending figure changed. Called again, it unchecks it, and so on.
    toggle: () =>
      new Promise((resolve) => {
        const boxes = [...document.querySelectorAll('[data-test="group"] [data-test="keep"]')];
        window.__kwToggled ??= boxes.findIndex((b) => !b.checked);
        const fig = document.querySelector('[data-test="fig-pending"]');
        const wait = changed(fig, performance.now(), resolve);
        boxes[window.__kwToggled].click();
        wait();
      }),
    // In the open bulk dialog: "newest" chosen to its impact shown.
    bulkImpact: () =>
      new Promise((resolve) => {
        const wait = changed(document.querySelector('[data-test="bulk-changes"]'), performance.now(), resolve);
        document.querySelector('input[name="bulkRule"][value="newest"]').click();
        wait();
      }),
    // "Apply to all groups" to the dialog closed and the page redrawn.
    bulkApply: () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('[data-test="apply-all"]').click();
        until(() => !document.querySelector('dialog[open] [data-test="apply-all"]'), () => frame(t0, resolve));
      }),
  };
})();
