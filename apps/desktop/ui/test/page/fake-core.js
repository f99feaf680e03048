// A scripted stand-in for the desktop shell, installed before the page runs. It records every call, answers
// commands from `auto` at once or leaves them pending until the test settles them (in any order), keeps the
// page's event listeners and channels so the test can send events and progress messages.
(() => {
  const core = {
    calls: [],
    log: [], // commands and listener registrations, in order
    pending: new Map(),
    auto: {},
    listeners: {},
    channels: [],
    alerts: 0,
  };
  class Channel {
    constructor(onmessage) {
      this.id = core.channels.length;
      this.onmessage = onmessage;
      core.channels.push(this);
    }
    toJSON() {
      return { __kwChannel: this.id };
    }
  }
  window.__core = core;
  window.alert = () => {
    core.alerts += 1;
  };
  window.kelpwick = {
    Channel,
    invoke(cmd, args) {
      const n = core.calls.length;
      core.calls.push({ n, cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      core.log.push(cmd);
      return new Promise((resolve, reject) => {
        const answer = core.auto[cmd];
        if (answer !== undefined) {
          const a = typeof answer === 'function' ? answer(args) : answer;
          queueMicrotask(() => ('error' in a ? reject(a.error) : resolve(a.value ?? null)));
        } else {
          core.pending.set(n, { resolve, reject });
        }
      });
    },
    listen(event, handler) {
      (core.listeners[event] ??= []).push(handler);
      core.log.push(`listen ${event}`);
      return () => {
        core.listeners[event] = core.listeners[event].filter((h) => h !== handler);
      };
    },
  };
  core.settle = (n, outcome) => {
    const p = core.pending.get(n);
    if (!p) throw new Error(`call ${n} is not pending`);
    core.pending.delete(n);
    if ('error' in outcome) p.reject(outcome.error);
    else p.resolve(outcome.value ?? null);
  };
  core.emit = (event, payload) => (core.listeners[event] ?? []).forEach((h) => h(payload));
  core.send = (id, message) => core.channels[id].onmessage(message);
})();
