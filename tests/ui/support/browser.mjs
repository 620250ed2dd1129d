// Debian's Chromium driven by playwright-core, one browser per test file, a fresh context per test.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const artifactsDir = fileURLToPath(new URL('../artifacts/', import.meta.url));

// chromium.launch gives every run a fresh temporary user-data dir of its own. `extraArgs` lets a
// test add switches of its own (a host-resolver rule, for instance).
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// A test file's page side (a page server or a world) and its browser: started before the first
// test and handed to `use`, closed after the last one, the browser first.
export function pageSuite(startSide, use) {
  let side;
  let browser;
  before(async () => {
    side = await startSide();
    browser = await launchBrowser();
    use(side, browser);
  });
  after(async () => {
    await browser?.close();
    await side?.close();
  });
}

// Records CSP violations and page errors, so that a test can assert that there were none.
export async function watchPage(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return {
    problems,
    async violations() {
      return page.evaluate(() => window.__cspViolations);
    },
  };
}

// A host object as the program puts it into the page: commands travel over the command channel
// of the test server, failures reject with the plain sentence. Events come from the server's
// event channel (the test emits them there), or are raised in the page with __hostEmit.
export async function installHost(page, server) {
  await page.addInitScript(
    ({ origin, token }) => {
      const listeners = new Map();
      // Every command the page sends, recorded the moment it is sent.
      window.__hostCalls = [];
      window.__hostAnswered = [];
      window.__hostEmit = (name) => {
        for (const handler of listeners.get(name) ?? []) handler({ event: name, payload: null });
        return (listeners.get(name) ?? []).length;
      };
      // One long poll for the whole page; the first answer gives the position from which the
      // subscriptions stand.
      let subscribed = null;
      const subscribe = () => {
        if (subscribed) return subscribed;
        const ask = async (after) => {
          const response = await fetch(`${origin}/__events`, {
            method: 'POST',
            headers: { 'content-type': 'application/json', 'x-quill-token': token },
            body: JSON.stringify({ after }),
          });
          if (!response.ok) throw new Error(`event channel: ${response.status}`);
          return response.json();
        };
        subscribed = ask(null).then((first) => {
          (async () => {
            let after = first.next;
            for (;;) {
              let reply;
              try {
                reply = await ask(after);
              } catch {
                return; // the page or the server is going away
              }
              after = reply.next;
              for (const name of reply.events) window.__hostEmit(name);
            }
          })();
        });
        return subscribed;
      };
      window.__DESKHOST__ = {
        core: {
          async invoke(name, args) {
            window.__hostCalls.push(name);
            const response = await fetch(`${origin}/__command`, {
              method: 'POST',
              headers: { 'content-type': 'application/json', 'x-quill-token': token },
              body: JSON.stringify({ name, args: args ?? {} }),
            });
            const reply = await response.json();
            window.__hostAnswered.push(name);
            if (reply.ok) return reply.value;
            throw reply.error;
          },
        },
        event: {
          async listen(name, handler) {
            if (!listeners.has(name)) listeners.set(name, []);
            listeners.get(name).push(handler);
            await subscribe();
          },
        },
      };
    },
    { origin: server.origin, token: server.token },
  );
}

export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: false });
}

// One page of a fresh context on the test server, watched for policy violations and errors.
export async function openPage(browser, server, { width = 1380, height = 900, host = false, reducedMotion, path = '/', before } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion, locale: 'de-DE' });
  const page = await context.newPage();
  const watch = await watchPage(page);
  if (host) await installHost(page, server);
  if (before) await before(page);
  await page.goto(`${server.origin}${path}`);
  return { context, page, watch };
}

// The end of every page test: no policy violation, no page error, and the page's context closed.
export async function assertClean({ page, watch }) {
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await page.context().close();
}

// Presses Tab until the focus is on the control inside `scope` whose name (its aria-label, else
// its text) is `name`; gives the names of the controls passed on the way, that one last.
export async function tabTo(page, scope, name, limit = 40) {
  const passed = [];
  for (let step = 0; step < limit; step += 1) {
    await page.keyboard.press('Tab');
    const reached = await page.evaluate((selector) => {
      const element = document.activeElement;
      if (!element || !element.closest(selector)) return null;
      return element.getAttribute('aria-label') || element.textContent.trim() || element.getAttribute('name') || element.tagName;
    }, scope);
    if (reached === null) continue;
    passed.push(reached);
    if (reached === name) return passed;
  }
  throw new Error(`Tab never reached "${name}" in ${scope}; passed ${JSON.stringify(passed)}`);
}

// A file picker met with the keyboard: Tab goes to the button named `name` in `scope`, whose
// focus ring and look (against a plain `button` of the same place) are read; Enter must then
// open the file chooser, which is given back.
export async function pickerByKeyboard(page, scope, name) {
  // Listened for before the walk: the browser intercepts file choosers only once a listener has
  // been set up, which takes a round trip; a listener added with the key press can come too late.
  const choosers = [];
  const heard = (chooser) => choosers.push(chooser);
  page.on('filechooser', heard);
  const passed = await tabTo(page, scope, name);
  const styles = await page.evaluate(() => {
    const picked = document.activeElement;
    const read = (element) => {
      const style = getComputedStyle(element);
      return {
        fontSize: style.fontSize,
        fontWeight: style.fontWeight,
        color: style.color,
        backgroundColor: style.backgroundColor,
        borderTop: style.borderTop,
        borderRadius: style.borderRadius,
        minHeight: style.minHeight,
        paddingLeft: style.paddingLeft,
      };
    };
    const ring = getComputedStyle(picked);
    const focus = {
      tag: picked.tagName.toLowerCase(),
      focusVisible: picked.matches(':focus-visible'),
      outline: ring.outlineStyle !== 'none' && parseFloat(ring.outlineWidth) >= 1,
    };
    picked.blur();
    const rest = read(picked);
    const reference = document.createElement('button');
    reference.type = 'button';
    reference.className = 'button';
    reference.textContent = 'Vergleich';
    picked.after(reference);
    const plain = read(reference);
    reference.remove();
    picked.focus();
    return { focus, rest, plain };
  });
  await page.keyboard.press('Enter');
  for (let waited = 0; choosers.length === 0 && waited < 30000; waited += 100) await page.waitForTimeout(100);
  page.off('filechooser', heard);
  if (choosers.length !== 1) throw new Error(`Enter on "${name}" opened ${choosers.length} file choosers, not one`);
  return { passed, ...styles, chooser: choosers[0] };
}
