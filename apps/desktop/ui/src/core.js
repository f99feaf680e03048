// The one place that talks to the desktop shell. The shell injects `window.kelpwick` before the page runs:
//   invoke(cmd, args) -> Promise (resolves with the result, rejects with the error value, usually a code string)
//   Channel: new Channel(onmessage), messages delivered in order
//   listen(event, handler) -> unlisten function
// Everything else in the page goes through these three functions, so tests can script the core.

function shell() {
  const k = globalThis.kelpwick;
  if (!k) throw 'interrupted';
  return k;
}

export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(shell().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// A progress channel whose handler can be swapped: after its command ends the page ignores late messages.
export function channel(onmessage) {
  const box = { handler: onmessage };
  const ch = new (shell().Channel)((message) => box.handler(message));
  return {
    channel: ch,
    set onmessage(fn) {
      box.handler = fn;
    },
    close() {
      box.handler = () => {};
    },
  };
}

export function listen(event, handler) {
  return shell().listen(event, handler);
}
