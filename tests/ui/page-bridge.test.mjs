// The page with a host object as the program gives it: commands over the command channel that the
// policy names, failures as plain sentences, the first start and the session renewal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot, assertClean } from './support/browser.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const fresh = async () => ({ configured: false, locked: false, account: null });

function dispatcher(overrides = {}) {
  return async (name, args) => {
    if (overrides[name]) return overrides[name](args);
    if (name === 'account_status') return fresh();
    if (name === 'cloud_touch') return {};
    if (name === 'cloud_status') return { connected: false, defaultBaseUrl: 'https://cloud.quillmarch.app' };
    throw 'Unbekannter Befehl.';
  };
}

test('a first start with the bridge shows the introduction behind the gate, then the welcome screen', async () => {
  server.setDispatcher(dispatcher());
  const opened = await openPage(browser, server, { host: true });
  const { page } = opened;
  await page.waitForSelector('#mail-content .introduction-card');
  assert.equal(await page.evaluate(() => document.body.classList.contains('login-required')), true);
  assert.equal(await page.title(), 'Quillmarch – Einrichten');
  assert.match(await page.textContent('#mail-heading'), /Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen\./);
  assert.equal(await page.textContent('#connection-label'), 'Nicht angemeldet');
  // The start-up asks for the profile, the shared mailboxes (none), the fetch preferences and the
  // background state, and nothing that needs an open profile.
  assert.deepEqual(server.calls.map((call) => call.args?.operation ?? call.name).sort(), [
    'account_status',
    'background_status',
    'cloud_status',
    'cloud_team',
    'preferences_load',
  ]);
  await screenshot(page, 'first-start-1380x900');
  await page.setViewportSize({ width: 360, height: 600 });
  await screenshot(page, 'first-start-360x600');

  await page.click('text=Weiter');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-introduction-v1')), '{"step":1}');
  await page.reload();
  await page.waitForSelector('#mail-content .introduction-card');
  assert.equal(await page.textContent('.introduction-progress small'), 'Schritt 2 von 3', 'resumes where the user left');
  await page.click('text=Einführung überspringen');
  await page.waitForSelector('text=Postfach direkt einrichten');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-introduction-v1')), '{"done":true}');
  await page.reload();
  await page.waitForSelector('text=Postfach direkt einrichten');
  await assertClean(opened);
});

test('the command channel named by the policy carries commands; failures arrive as the plain sentence', async () => {
  server.setDispatcher(
    dispatcher({
      account_status: async () => {
        throw 'App-Speicher ist gesperrt.';
      },
      account_list: async () => ({ accounts: [], activeId: null }),
      account_unlock: async () => {
        throw { code: 7 };
      },
    }),
  );
  const opened = await openPage(browser, server, { host: true });
  const { page } = opened;
  await page.waitForSelector('text=Das App-Profil konnte nicht geöffnet werden');
  assert.equal(await page.textContent('[role=alert]'), 'App-Speicher ist gesperrt.');
  const results = await page.evaluate(async () => {
    const { invoke, isNative, isInstalled } = await import('/native.js');
    const failure = async (promise) => promise.then(() => 'resolved', (error) => [error instanceof Error, error.message]);
    return {
      native: [isNative(), isInstalled()],
      list: await invoke('account_list'),
      plain: await failure(invoke('account_status')),
      object: await failure(invoke('account_unlock', { masterPassword: 'x' })),
    };
  });
  assert.deepEqual(results, {
    native: [true, true],
    list: { accounts: [], activeId: null },
    plain: [true, 'App-Speicher ist gesperrt.'],
    object: [true, 'Die Aktion konnte nicht abgeschlossen werden.'],
  });
  assert.deepEqual(server.calls.at(-2), { name: 'account_status', args: {} });
  await assertClean(opened);
});

test('activity renews the cloud session at most once a second and never while idle', async () => {
  server.setDispatcher(dispatcher());
  const opened = await openPage(browser, server, {
    host: true,
    before: async (page) => {
      await page.clock.install();
    },
  });
  const { page } = opened;
  await page.waitForSelector('#mail-content .introduction-card');
  await page.clock.pauseAt(Date.now() + 1000);
  const touches = () => page.evaluate(() => window.__hostCalls.filter((name) => name === 'cloud_touch').length);

  for (let key = 0; key < 5; key += 1) {
    await page.keyboard.press('Shift');
    await page.clock.runFor(150);
  }
  await page.clock.runFor(249);
  assert.equal(await touches(), 0);
  await page.clock.runFor(1);
  assert.equal(await touches(), 1, 'a burst of keys sends one renewal a second after the first key');

  // The renewal's answer must be in before the next one may start; the page's own timers are
  // fake here, so ask from outside.
  for (let tries = 0; !(await page.evaluate(() => window.__hostAnswered.includes('cloud_touch'))); tries += 1) {
    assert.ok(tries < 200, 'the first renewal was answered');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  await page.clock.runFor(10000);
  assert.equal(await touches(), 1, 'idle: nothing more');

  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' })));
  await page.clock.runFor(2000);
  assert.equal(await touches(), 1, 'untrusted events do not count');

  await page.mouse.click(600, 500);
  await page.clock.runFor(999);
  assert.equal(await touches(), 1);
  await page.clock.runFor(1);
  assert.equal(await touches(), 2, 'the next activity renews again');
  await assertClean(opened);
});

test('in the program all nine settings groups are shown, and the calendar panel opens the calendar', async () => {
  server.setDispatcher(dispatcher());
  const opened = await openPage(browser, server, { host: true });
  const { page } = opened;
  await page.waitForSelector('#mail-content .introduction-card');
  await page.evaluate(async () => (await import('/app.js')).openSettings());
  const groups = await page.$$eval('.settings-category', (buttons) => buttons.map((button) => button.dataset.settingsGroup));
  assert.deepEqual(groups, ['accounts', 'sync', 'calendar', 'poll', 'gestures', 'display', 'security', 'ai', 'app']);
  await page.click('[data-settings-group="calendar"]');
  assert.equal(
    await page.evaluate(() => document.querySelector('[data-settings-panel="calendar"] .settings-calendar') !== null),
    true,
    'the calendar note moved into its panel',
  );
  await page.click('text=Meine Kalender öffnen');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
  await assertClean(opened);
});
