#!/usr/bin/env python3
"""The window as a user's page meets it: the page under its content policy, a command, a long channel, an event
from a worker thread, and no way out of the application's origin."""
import http.server
import threading

from harness import Desktop, main

PNG_2x2 = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGNgYPj/nwEIGCEMABzcA/9Y"
           "zlKXAAAAAElFTkSuQmCC")


class Counting(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Counting.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<p>not the application</p>")

    def log_message(self, *a):
        pass


def test(binary):
    outside = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counting)
    threading.Thread(target=outside.serve_forever, daemon=True).start()
    foreign = f"http://127.0.0.1:{outside.server_address[1]}"
    with Desktop(binary) as d:
        s = d.session()
        s.wait_for("return document.readyState === 'complete' && window.kelpwick")
        assert s.url().startswith("kelpwick://app/"), s.url()
        s.run("window.__marker = 42;")

        # No other origin: the page's own attempt to leave, a new window, a foreign frame.
        opened = s.run(f"location.href = '{foreign}/away'; return window.open('{foreign}/popup');")
        assert opened is None, opened

        # The content policy is the response header's (the document carries no policy of its own): inline
        # script does not run.
        policy = s.run_async("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
            const el = document.createElement('script');
            el.textContent = 'window.__inline = 1';
            document.head.appendChild(el);
            setTimeout(() => done({ran: window.__inline === 1, seen,
                                   meta: !!document.querySelector('meta[http-equiv]')}), 0);
        """)
        assert policy == {"ran": False, "seen": policy["seen"], "meta": False}, policy
        assert any(v.startswith("script-src") or v.startswith("default-src") for v in policy["seen"]), policy

        # A command answers; an unknown one is refused with the shell's text, as a bare string.
        overview = s.run_async("kelpwick.invoke('overview').then(done, e => done({error: e}));")
        assert overview == {"tasks": [], "targets": [], "runs": []}, overview
        missing = s.run_async("kelpwick.invoke('Overview').then(v => done({ok: v}), e => done({error: e}));")
        assert missing == {"error": "command Overview not found"}, missing
        bad = s.run_async("kelpwick.invoke('history', {offset: -1}).then(v => done({ok: v}), e => done({error: e}));")
        assert isinstance(bad.get("error"), str) and "offset" in bad["error"], bad

        # A channel delivers every message in order, all of them before the command's answer.
        stream = s.run_async("""
            const got = [];
            const ch = new kelpwick.Channel(m => got.push(m));
            kelpwick.invoke('gui_stream', {count: 1000, channel: ch})
              .then(n => done({n, count: got.length, ordered: got.every((v, i) => v === i)}), e => done({error: e}));
        """)
        assert stream == {"n": 1000, "count": 1000, "ordered": True}, stream

        # A command that streams without end neither starves other commands (inline or on a worker) nor loses
        # or reorders its own messages.
        flood = s.run_async("""
            const got = [];
            let ordered = true;
            const ch = new kelpwick.Channel(m => { if (m !== got.length) ordered = false; got.push(m); });
            const stream = kelpwick.invoke('gui_stream', {count: 0, channel: ch});
            (async () => {
              const echo = await kelpwick.invoke('gui_echo', {value: 'x'});
              const history = await kelpwick.invoke('history', {offset: 0});
              await kelpwick.invoke('gui_stop');
              const sent = await stream;
              done({echo, history, complete: sent === got.length && sent > 0, ordered});
            })().catch(e => done({error: String(e)}));
        """)
        assert flood == {"echo": "x", "history": [], "complete": True, "ordered": True}, flood

        # A large answer (fetched by the page from the application's origin) arrives whole.
        large = s.run_async("kelpwick.invoke('gui_blob', {size: 3000000}).then(v => done(v.length), e => done({error: e}));")
        assert large == 3000000, large

        # An event emitted from a worker thread reaches the listener with its payload; unlisten stops it.
        event = s.run_async("""
            const got = [];
            const stop = kelpwick.listen('schedule-changed', p => { got.push(p); stop(); done(got); });
            kelpwick.invoke('gui_emit', {event: 'schedule-changed', payload: {n: 7, text: 'ü'}});
        """)
        assert event == [{"n": 7, "text": "ü"}], event

        # The page's own desktop calls are refused: notifications only through the application's commands.
        asked = s.run_async("Notification.requestPermission().then(done, e => done('error ' + e));")
        assert asked == "denied", asked

        # Images: a remote one is blocked, a data: one shows.
        images = s.run_async(f"""
            const load = src => new Promise(resolve => {{
              const img = new Image();
              img.onload = () => resolve(img.naturalWidth);
              img.onerror = () => resolve(-1);
              img.src = src;
              document.body.appendChild(img);
            }});
            Promise.all([load('{foreign}/remote.png'), load('{PNG_2x2}')]).then(done);
        """)
        assert images == [-1, 2], images

        # Still the same document: the navigation was refused, and nothing ever reached the other origin.
        assert s.run("return [location.protocol, window.__marker];") == ["kelpwick:", 42]
        assert Counting.hits == [], Counting.hits
        s.screenshot("shell.png")
        rect = s.window_rect()
        assert (rect["width"], rect["height"]) == (1216, 804), rect
        # It does not shrink below its minimum.
        s.call("POST", "/window/rect", {"width": 600, "height": 400})
        rect = s.window_rect()
        assert (rect["width"], rect["height"]) == (920, 660), rect
    outside.shutdown()


if __name__ == "__main__":
    main(test)
