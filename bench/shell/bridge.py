#!/usr/bin/env python3
"""Figures of the page bridge; see bench/shell/run."""
import sys
import tempfile

from harness import Desktop

ROUND_TRIPS = """
const [cmd, cmdArgs, n, stream] = [args[0], args[1], args[2], args[3]];
const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor(xs.length * p))];
(async () => {
  let streamed = 0, streaming = null;
  if (stream) {
    const ch = new kelpwick.Channel(() => { streamed++; });
    streaming = kelpwick.invoke('gui_stream', {count: 0, channel: ch});  // until gui_stop
  }
  const times = [];
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    if (cmd === 'fetch') await (await fetch('/index.html', {cache: 'no-store'})).text();
    else await kelpwick.invoke(cmd, cmdArgs);
    times.push(performance.now() - t0);
  }
  const elapsed = performance.now() - start;
  const mean = elapsed / n;
  const during = streamed;
  if (streaming) {
    await kelpwick.invoke('gui_stop');
    await streaming;
  }
  times.sort((a, b) => a - b);
  done({mean, p50: pct(times, 0.5), p99: pct(times, 0.99), rate: during / elapsed * 1000});
})().catch(e => done({error: String(e)}));
"""

BLOB = """
const size = args[0];
(async () => {
  const t0 = performance.now();
  const v = await kelpwick.invoke('gui_blob', {size});
  const bridge = performance.now() - t0;
  const text = JSON.stringify(v);
  const t1 = performance.now();
  JSON.parse(text);
  const parse = performance.now() - t1;
  done({bridge, parse, length: v.length});
})().catch(e => done({error: String(e)}));
"""


def main():
    binary = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    n = 200 if quick else 2000
    with tempfile.TemporaryDirectory() as out, Desktop(binary, out=out) as d:
        s = d.session()
        s.wait_for("return document.readyState === 'complete' && window.kelpwick")
        s.run_async("kelpwick.invoke('overview').then(done, done);")  # the catalog exists before timing
        print(f"bench/shell: command round trip through the page bridge, {n} calls one after another ({n // 10} while a"
              " worker streams channel messages as fast as it can); mean, p50 / p99 in ms (the page's clock ticks in"
              " whole ms)")
        rows = [("inline (gui_echo)", "gui_echo", {"value": {"key": "language", "value": 2}}),
                ("execute (history)", "history", {"offset": 0}),
                ("reference: fetch from the app scheme", "fetch", {})]
        for label, cmd, args in rows:
            for load in (False, True):
                # Under the flood each call waits for the page to work through a queue of messages: fewer calls.
                r = s.run_async(ROUND_TRIPS, cmd, args, n // 10 if load else n, load, timeout_ms=600000)
                if "error" in r:
                    sys.exit(f"{label}: {r['error']}")
                extra = f"  while a worker streams ({r['rate']:.0f} channel messages/s reached the page)" if load else ""
                print(f"  {label:<38} {r['mean']:7.3f}, {r['p50']:3.0f} / {r['p99']:3.0f}{extra}")
        size = 20 * 1000 * 1000
        r = s.run_async(BLOB, size, timeout_ms=600000)
        if "error" in r or r["length"] != size:
            sys.exit(f"20 MB answer: {r}")
        mb = size / 1e6
        print(f"  20 MB answer: {r['bridge']:.0f} ms ({mb / (r['bridge'] / 1000):.0f} MB/s); "
              f"reference: JSON.parse of it in the page {r['parse']:.0f} ms ({mb / (r['parse'] / 1000):.0f} MB/s)")


if __name__ == "__main__":
    main()
