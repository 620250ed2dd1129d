// A static server for dist/ on 127.0.0.1 that answers like the program's page scheme: the same
// lookup order, content types and CSP. It also carries a command channel for tests that give the
// page a host object: POST /__command with the run's token, answered by the test's dispatcher,
// and POST /__events, where the host object waits for the events the test emits.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { contentSecurityPolicy } from './csp.mjs';

export const distDir = resolve(fileURLToPath(new URL('../../../dist/', import.meta.url)));

const contentTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain',
};

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

// Request path to file, in the program's order: the path, path + ".html", path + "/index.html",
// and finally "index.html", so that unknown paths show the start page.
async function lookup(pathname) {
  let relative;
  try {
    relative = decodeURIComponent(pathname).replace(/^\/+/, '');
  } catch {
    relative = '';
  }
  const inside = (candidate) => {
    const full = normalize(join(distDir, candidate));
    return full === distDir || full.startsWith(distDir + sep) ? full : null;
  };
  const candidates = relative === '' ? ['index.html'] : [relative, `${relative}.html`, `${relative}/index.html`];
  for (const candidate of candidates) {
    const full = inside(candidate);
    if (full && (await isFile(full))) return full;
  }
  return join(distDir, 'index.html');
}

export async function startPageServer() {
  const token = randomBytes(24).toString('hex');
  const calls = [];
  let dispatcher = async () => {
    throw 'Unbekannter Befehl.';
  };
  let origin = '';
  const events = [];
  const waiting = new Set();
  const eventsAfter = (after) => ({ events: events.slice(after ?? events.length), next: events.length });

  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/__events') {
      if (request.method !== 'POST' || request.headers['x-quill-token'] !== token) {
        response.writeHead(403).end();
        return;
      }
      let text = '';
      for await (const chunk of request) text += chunk;
      let after = null;
      try {
        const body = JSON.parse(text);
        if (Number.isInteger(body?.after)) after = body.after;
      } catch {
        // No position: the answer gives the current one.
      }
      const answer = () => response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(eventsAfter(after)));
      if (after === null || events.length > after) {
        answer();
        return;
      }
      const waiter = { answer, timer: setTimeout(() => waiter.done(), 15000) };
      waiter.done = () => {
        clearTimeout(waiter.timer);
        waiting.delete(waiter);
        answer();
      };
      waiting.add(waiter);
      return;
    }
    if (url.pathname === '/__command') {
      if (request.method !== 'POST' || request.headers['x-quill-token'] !== token) {
        response.writeHead(403).end();
        return;
      }
      let text = '';
      for await (const chunk of request) text += chunk;
      let reply;
      try {
        const { name, args } = JSON.parse(text);
        calls.push({ name, args });
        reply = { ok: true, value: (await dispatcher(name, args)) ?? null };
      } catch (failure) {
        reply = { ok: false, error: typeof failure === 'string' ? failure : { message: failure?.message } };
      }
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(reply));
      return;
    }
    const file = await lookup(url.pathname);
    const type = contentTypes[extname(file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = contentSecurityPolicy(origin);
    try {
      response.writeHead(200, headers).end(await readFile(file));
    } catch {
      response.writeHead(500).end();
    }
  });

  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    token,
    calls,
    setDispatcher(handler) {
      dispatcher = handler;
      calls.length = 0;
    },
    // A host event for every page that listens ("mail-inbox-changed", "mail-window-resumed").
    emit(name) {
      events.push(name);
      for (const waiter of [...waiting]) waiter.done();
    },
    close: () => {
      for (const waiter of [...waiting]) waiter.done();
      server.closeAllConnections?.();
      return new Promise((done) => server.close(done));
    },
  };
}
