// The page's door to the desktop shell, injected before any page script runs, only into documents of the
// application's own origin.
//
//   window.kelpwick.invoke(cmd, args) -> Promise
//       Runs the command `cmd` with the argument object `args`. Resolves with the result's JSON value; rejects
//       with the error's JSON value: a code string such as "busy" (a key of the text tables), or the shell's
//       own text for an unknown command or arguments that do not decode.
//   new window.kelpwick.Channel(onmessage)
//       A progress channel: pass it inside `args` (it serialises itself as {"__kwChannel": n}); `onmessage(value)`
//       receives the command's messages in the order they were sent, until the command has answered.
//   window.kelpwick.listen(event, handler) -> unlisten()
//       `handler(payload)` for every event of that name ("schedule-changed", "preferences-changed",
//       "close-request", "finishing", "navigate"); calling the returned function stops it.
//
// The shell answers through window.__kwNative (settle, message, event); nothing else in the page may use it.
(() => {
  'use strict';
  if (location.protocol !== '@SCHEME@:' || location.host !== '@HOST@' || window.kelpwick) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelpwick;
  if (!handler) return;
  let next = 1;
  const calls = new Map();
  const channels = new Map();
  const listeners = new Map();

  class Channel {
    constructor(onmessage) {
      this.id = next++;
      this.onmessage = onmessage;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __kwChannel: this.id };
    }
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = next++;
      let text;
      const used = [];
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args ?? {} }, function (key, value) {
          if (value instanceof Channel) used.push(value.id);
          return value;
        });
      } catch (e) {
        reject(String(e));
        return;
      }
      calls.set(id, { resolve, reject, used });
      handler.postMessage(text);
    });
  }

  function listen(event, fn) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { fn };
    set.add(entry);
    return () => set.delete(entry);
  }

  const report = (e) => setTimeout(() => { throw e; });
  Object.defineProperty(window, '__kwNative', {
    value: Object.freeze({
      settle(id, ok, value) {
        const call = calls.get(id);
        if (!call) return;
        calls.delete(id);
        for (const ch of call.used) channels.delete(ch);
        (ok ? call.resolve : call.reject)(value);
      },
      settleFrom(id, ok, path) {
        fetch(path, { cache: 'no-store' })
          .then((r) => (r.ok ? r.json() : Promise.reject(r.status)))
          .then((value) => this.settle(id, ok, value), () => this.settle(id, false, 'interrupted'));
      },
      message(ch, value) {
        const channel = channels.get(ch);
        if (!channel || typeof channel.onmessage !== 'function') return;
        try { channel.onmessage(value); } catch (e) { report(e); }
      },
      event(name, payload) {
        for (const entry of [...(listeners.get(name) ?? [])]) {
          try { entry.fn(payload); } catch (e) { report(e); }
        }
      },
    }),
  });
  Object.defineProperty(window, 'kelpwick', { value: Object.freeze({ invoke, Channel, listen }), enumerable: true });
})();
