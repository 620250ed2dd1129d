// For tests of the page modules in node: a host object like the program's, answering commands
// with a test's function and recording every call. Must be installed before the modules load.
export function installFakeHost() {
  const calls = [];
  let handler = async () => {
    throw 'Unbekannter Befehl.';
  };
  const window = new EventTarget();
  window.__DESKHOST__ = {
    core: {
      async invoke(name, args) {
        calls.push({ name, args: structuredClone(args) });
        return handler(name, args);
      },
    },
    event: { listen: async () => {} },
  };
  globalThis.window = window;
  return {
    calls,
    respond(next) {
      handler = next;
      calls.length = 0;
    },
    named: (name) => calls.filter((call) => call.name === name),
  };
}

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
  clear() {
    this.map.clear();
  }
}
