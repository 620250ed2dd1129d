// The message display in the real page under its policy: text or rebuilt HTML per message, the
// known-sender rules, remote images, the settings panel and, with a host, the pending address
// book lookup, links opened by the program and the profile's copy of the preferences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { installReaderFixture } from './support/reader-fixture.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

async function displayPage({ host = false } = {}) {
  const remote = [];
  const opened = await openPage(browser, server, {
    host,
    before: async (page) => {
      await installReaderFixture(page);
      await page.context().route(/^https:/, (route) => {
        remote.push(route.request().url());
        return route.fulfill({ status: 200, contentType: 'image/png', body: pixel });
      });
    },
  });
  if (host) await opened.page.waitForSelector('#mail-content .introduction-card, #mail-content .login-card');
  else await opened.page.waitForSelector('.message-row');
  return { ...opened, remote };
}

const view = (page) => page.evaluate(() => window.__reader.view());
const cache = (page, values) =>
  page.evaluate(async (next) => {
    const { cacheMailDisplayPreferences } = await import('/mail-display-preferences.js');
    cacheMailDisplayPreferences(next);
  }, values);

const htmlMail = {
  id: '1',
  folder: 'INBOX',
  from: { name: 'Anna Berg', address: 'Anna@Example.org' },
  to: [{ name: '', address: 'me@example.org' }],
  cc: [],
  replyTo: [],
  subject: 'Mit HTML',
  body: 'Hallo\n\nAm 01.02.2024 schrieb Ben:\n> alt',
  bodyHtml: '<p>Hallo <a href="https://example.org/seite">Link</a></p><img src="https://cdn.example.com/pixel.png" alt="Pixel">',
  accountEmail: 'me@example.org',
};

test('without HTML only the disclosure is drawn; it follows the preference until the user opens or closes it', async () => {
  const { page, watch, context } = await displayPage();
  const message = {
    from: { name: 'A <b>', address: 'a@example.org' },
    to: [{ name: '', address: 'me@example.org' }, { name: 'Lu', address: '' }],
    cc: [],
    replyTo: [{ name: 'Liste', address: 'liste@example.org' }],
    accountEmail: 'me@example.org',
    body: 'Nur Text',
    bodyHtml: '   ',
  };
  const rows = () =>
    page.evaluate(() => [...document.querySelectorAll('.mail-address-details dt, .mail-address-details dd')].map((node) => node.textContent));
  await page.evaluate((m) => window.__reader.show((window.__m = m)), message);
  assert.deepEqual(await rows(), ['Von', 'A <b> <a@example.org>', 'An', 'me@example.org, Lu', 'Antwort an', 'Liste <liste@example.org>', 'Postfach', 'me@example.org']);
  assert.equal(await page.textContent('.mail-address-details summary'), 'Absender & Empfänger');
  let state = await view(page);
  assert.equal(state.controls, false);
  assert.equal(state.disclosureOpen, false);

  await cache(page, { mailSenderDetails: true });
  assert.equal((await view(page)).disclosureOpen, true, 'the bound message follows the new preference');
  await page.click('.mail-address-details summary');
  await page.waitForFunction(() => !document.querySelector('.mail-address-details').open);
  await page.evaluate(() => window.__reader.show(window.__m));
  assert.equal((await view(page)).disclosureOpen, false, 'the user\'s choice outlives a re-render');
  await page.evaluate(() => window.__reader.show({ from: {}, body: '' }));
  assert.deepEqual(await rows(), ['Von', 'Unbekannter Absender']);
  assert.equal((await view(page)).disclosureOpen, true);
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await context.close();
});

test('an unknown sender starts as text; HTML and remote images come only on request, and text unloads them', async () => {
  const { page, watch, context, remote } = await displayPage();
  await page.evaluate((m) => window.__reader.show((window.__m = m)), htmlMail);
  await page.waitForFunction(() => window.__reader.view().note.startsWith('Unbekannter'));
  assert.deepEqual(await view(page), {
    controls: true,
    mode: 'text',
    note: 'Unbekannter Absender · Textansicht. HTML kannst du für diese Mail einschalten.',
    textHidden: false,
    quoteHidden: false,
    htmlHidden: true,
    html: null,
    imagesButton: null,
    disclosureOpen: false,
  });
  assert.equal(await page.getAttribute('.mail-display-controls select', 'aria-label'), 'Darstellung dieser Mail');
  assert.equal(await page.getAttribute('.message-html', 'aria-label'), 'Formatierter Mailinhalt');

  await page.selectOption('.mail-display-controls select', 'html');
  const link =
    '<a href="https://example.org/seite" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer" title="https://example.org/seite">Link</a>';
  assert.deepEqual(await view(page), {
    controls: true,
    mode: 'html',
    note: 'Externe Bilder und Tracking-Pixel werden nicht geladen.',
    textHidden: true,
    quoteHidden: true,
    htmlHidden: false,
    html: `<p>Hallo ${link}</p><span class="blocked-image remote-mail-image">[Bild: Pixel]</span>`,
    imagesButton: 'Externe Bilder für diese Mail laden',
    disclosureOpen: false,
  });
  assert.deepEqual(remote, []);

  await page.click('.mail-images-toggle');
  await page.waitForFunction(() => document.querySelector('.message-html').shadowRoot.querySelector('img')?.complete);
  let state = await view(page);
  assert.equal(state.imagesButton, 'Externe Bilder blockieren');
  assert.equal(state.note, 'Externe Bilder sind freigegeben; dadurch können auch Tracking-Pixel geladen werden.');
  assert.deepEqual(remote, ['https://cdn.example.com/pixel.png']);
  await screenshot(page, 'mail-display-html-1380x900');

  // The choice belongs to the message object and survives a re-render of the reader.
  await page.evaluate(() => window.__reader.show(window.__m));
  state = await view(page);
  assert.equal(state.mode, 'html');
  assert.equal(state.imagesButton, 'Externe Bilder blockieren');

  await page.selectOption('.mail-display-controls select', 'text');
  state = await view(page);
  assert.equal(state.html, '', 'the rendered HTML is emptied');
  assert.equal(state.textHidden, false);
  assert.equal(state.imagesButton, null);

  // The first preferences from the profile keep the choices; a later change forgets them all.
  await page.selectOption('.mail-display-controls select', 'html');
  await cache(page, {});
  assert.equal((await view(page)).mode, 'html');
  await cache(page, { mailHtmlLinks: false });
  assert.equal((await view(page)).mode, 'text');
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await context.close();
});

test('known senders by list and own address get their policy; "known" images load only for them; links can be off', async () => {
  const { page, context, remote } = await displayPage();
  await cache(page, {
    mailDisplay: 'html',
    mailUnknownDisplay: 'text',
    mailRemoteImages: 'known',
    mailHtmlLinks: false,
    mailKnownSenders: ['anna@example.org'],
  });
  assert.match(await page.evaluate(() => localStorage.getItem('quillmarch-mail-view-options')), /"mailKnownSenders":\["anna@example.org"\]/, 'a browser keeps the list locally');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-mail-display')), 'html');

  await page.evaluate((m) => window.__reader.show(m), htmlMail);
  let state = await view(page);
  assert.equal(state.mode, 'html');
  assert.equal(state.note, 'Externe Bilder sind freigegeben; dadurch können auch Tracking-Pixel geladen werden. Links sind deaktiviert.');
  assert.match(state.html, /^<p>Hallo <a>Link<\/a><\/p><img class="remote-mail-image"/);
  await page.waitForFunction(() => document.querySelector('.message-html').shadowRoot.querySelector('img').complete);
  assert.deepEqual(remote, ['https://cdn.example.com/pixel.png']);

  const own = { ...htmlMail, from: { name: 'Ich', address: 'Me@Example.org ' } };
  await page.evaluate((m) => window.__reader.show(m, { ownAddresses: ['me@example.org'] }), own);
  assert.equal((await view(page)).mode, 'html', 'an own address counts as known');

  await cache(page, { mailDisplay: 'html', mailRemoteImages: 'known', mailKnownOwn: false, mailKnownContacts: false });
  await page.evaluate((m) => window.__reader.show(m, { ownAddresses: ['me@example.org'] }), own);
  state = await view(page);
  assert.equal(state.mode, 'text', 'without mailKnownOwn the own address is just another sender');
  assert.equal(state.note, 'Unbekannter Absender · Textansicht. HTML kannst du für diese Mail einschalten.');
  await page.selectOption('.mail-display-controls select', 'html');
  state = await view(page);
  assert.equal(state.imagesButton, 'Externe Bilder für diese Mail laden', 'unknown senders get no images under "known"');
  assert.match(state.html, /<a href="https:\/\/example.org\/seite"/, 'links are clickable again');
  await context.close();
});

test('the settings panel shows the stored choices, refuses bad sender lists and saves all eight keys', async () => {
  const { page, watch, context } = await displayPage();
  await cache(page, { mailRemoteImages: 'always', mailSenderDetails: true, mailKnownSenders: ['b@example.org'] });
  await page.evaluate(async () => {
    const { mailDisplaySettings } = await import('/mail-display.js');
    const box = document.createElement('section');
    box.id = 'display-panel';
    document.getElementById('mail-content').replaceChildren(box);
    mailDisplaySettings(box, (text, error = false) => window.__toasts.push({ text, error }));
  });
  const form = '#mail-display-settings';
  const values = () =>
    page.evaluate((selector) => {
      const fields = document.querySelector(selector).elements;
      return ['mailDisplay', 'mailUnknownDisplay', 'mailRemoteImages', 'mailHtmlLinks', 'mailSenderDetails', 'mailKnownContacts', 'mailKnownOwn', 'mailKnownSenders'].map(
        (name) => (fields[name].type === 'checkbox' ? fields[name].checked : fields[name].value),
      );
    }, form);
  assert.deepEqual(await values(), ['text', 'text', 'always', true, true, true, true, 'b@example.org']);
  await screenshot(page, 'mail-display-settings-1380x900');

  const alert = () => page.textContent(`${form} .form-error`);
  await page.click(`${form} .mail-known-settings summary`);
  await page.fill(`${form} [name=mailKnownSenders]`, 'a@example.org\nohne-at');
  await page.click(`${form} [type=submit]`);
  assert.equal(await alert(), 'Bitte höchstens 200 gültige E-Mail-Adressen eintragen.');
  await page.fill(`${form} [name=mailKnownSenders]`, Array.from({ length: 201 }, (_, index) => `p${index}@example.org`).join(','));
  await page.click(`${form} [type=submit]`);
  assert.equal(await alert(), 'Bitte höchstens 200 gültige E-Mail-Adressen eintragen.');

  await page.fill(`${form} [name=mailKnownSenders]`, 'Neu@Example.org; neu@example.ORG\nalt@example.org');
  await page.selectOption(`${form} [name=mailDisplay]`, 'html');
  await page.uncheck(`${form} [name=mailHtmlLinks]`);
  await page.click(`${form} [type=submit]`);
  await page.waitForFunction(() => window.__toasts.length > 0);
  assert.equal(await alert(), '');
  assert.deepEqual(await page.evaluate(() => window.__toasts), [{ text: 'Mailanzeige gespeichert.', error: false }]);
  const saved = await page.evaluate(async () => (await import('/mail-display-preferences.js')).readMailDisplayPreferences());
  assert.deepEqual(saved, {
    mailDisplay: 'html',
    mailUnknownDisplay: 'text',
    mailRemoteImages: 'always',
    mailHtmlLinks: false,
    mailSenderDetails: true,
    mailKnownContacts: true,
    mailKnownOwn: true,
    mailKnownSenders: ['neu@example.org', 'alt@example.org'],
  });
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await context.close();
});

test('installed app: text while the address book is pending, HTML once the sender turns out a contact; links go to the program', async () => {
  let releaseBook;
  const book = new Promise((resolve) => {
    releaseBook = resolve;
  });
  const profileCalls = [];
  let openFails = false;
  server.setDispatcher(async (name, args) => {
    if (name === 'account_status') return { configured: false, locked: false, account: null };
    if (name === 'cloud_touch') return {};
    if (name === 'app_request' && args.operation === 'addressbook') {
      await book;
      return [{ id: 'c1', name: 'Anna', email: 'anna@example.org ', phone: '', notes: '' }];
    }
    if (name === 'app_request' && args.operation === 'profile_preferences') {
      profileCalls.push(args.payload);
      return { ...args.payload.patch };
    }
    if (name === 'open_external') {
      if (openFails) throw 'Nur HTTPS-Adressen können geöffnet werden.';
      return null;
    }
    throw 'Unbekannter Befehl.';
  });
  const { page, context } = await displayPage({ host: true });
  await page.evaluate((m) => window.__reader.show((window.__m = m)), htmlMail);
  const waiting = { mode: 'text', note: 'HTML-Version vorhanden. Links sind in der Textansicht nicht aktiv.' };
  let state = await view(page);
  assert.deepEqual({ mode: state.mode, note: state.note }, waiting, 'not ready before the profile\'s preferences arrive');

  await cache(page, { mailDisplay: 'html', mailUnknownDisplay: 'text', mailKnownSenders: ['x@example.org'] });
  state = await view(page);
  assert.deepEqual({ mode: state.mode, note: state.note }, waiting, 'a pending contact lookup never applies the looser policy');
  assert.equal(server.calls.filter((call) => call.args?.operation === 'addressbook').length, 1);
  assert.doesNotMatch(await page.evaluate(() => localStorage.getItem('quillmarch-mail-view-options')), /mailKnownSenders/);
  assert.deepEqual(
    await page.evaluate(async () => (await import('/mail-display-preferences.js')).readMailDisplayPreferences().mailKnownSenders),
    ['x@example.org'],
    'the list is kept in memory only',
  );

  releaseBook();
  await page.waitForFunction(() => window.__reader.view().mode === 'html');
  assert.equal(server.calls.filter((call) => call.args?.operation === 'addressbook').length, 1, 'one lookup per binding');

  const link = page.locator('.message-html a[href]');
  await link.click();
  await page.waitForFunction(() => window.__hostCalls.includes('open_external'));
  assert.deepEqual(server.calls.filter((call) => call.name === 'open_external').map((call) => call.args), [{ url: 'https://example.org/seite' }]);
  assert.equal(page.url(), `${server.origin}/`, 'the page did not navigate');
  openFails = true;
  await link.click();
  await page.waitForFunction(() => window.__toasts.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__toasts), [{ text: 'Nur HTTPS-Adressen können geöffnet werden.', error: true }]);

  // The settings panel saves through the profile and keeps the senders out of local storage.
  await page.evaluate(async () => {
    const { mailDisplaySettings } = await import('/mail-display.js');
    const box = document.createElement('section');
    document.body.append(box);
    mailDisplaySettings(box, (text) => window.__toasts.push({ text }));
  });
  await page.click('#mail-display-settings .mail-known-settings summary');
  await page.fill('#mail-display-settings [name=mailKnownSenders]', 'y@example.org');
  await page.click('#mail-display-settings [type=submit]');
  await page.waitForFunction(() => window.__toasts.some((toast) => toast.text === 'Mailanzeige gespeichert.'));
  assert.deepEqual(profileCalls, [
    {
      patch: {
        mailDisplay: 'html',
        mailUnknownDisplay: 'text',
        mailRemoteImages: 'never',
        mailHtmlLinks: true,
        mailSenderDetails: false,
        mailKnownContacts: true,
        mailKnownOwn: true,
        mailKnownSenders: ['y@example.org'],
      },
    },
  ]);
  assert.doesNotMatch(await page.evaluate(() => localStorage.getItem('quillmarch-mail-view-options')), /mailKnownSenders|y@example/);
  await context.close();
});

test('installed app: the profile\'s preferences make the display ready, the device\'s choices move in once, senders stay out of storage', async () => {
  const patches = [];
  server.setDispatcher(async (name, args) => {
    if (name === 'account_status') return { configured: false, locked: false, account: null };
    if (name === 'cloud_touch') return {};
    if (name === 'app_request' && args.operation === 'profile_preferences') {
      if (args.payload.patch) {
        patches.push(args.payload.patch);
        return { ...args.payload.patch };
      }
      return { compact: true, mailDisplay: 'html', mailKnownSenders: ['chef@example.org'] };
    }
    throw 'Unbekannter Befehl.';
  });
  const { page, context } = await openPage(browser, server, {
    host: true,
    before: (page) =>
      page.addInitScript(() => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('quillmarch-mail-view-options', JSON.stringify({ mailRemoteImages: 'always', mailDisplay: 'text' }));
        localStorage.setItem('quillmarch-mail-display', 'text');
      }),
  });
  await page.waitForSelector('#mail-content .introduction-card, #mail-content .login-card');
  const result = await page.evaluate(async () => {
    const preferences = await import('/mail-display-preferences.js');
    const { loadProfilePreferences } = await import('/profile-preferences.js');
    const before = preferences.mailDisplayPreferencesReady();
    const events = [];
    window.addEventListener('mail-display-changed', (event) => events.push(event.detail));
    await loadProfilePreferences();
    return {
      before,
      after: preferences.mailDisplayPreferencesReady(),
      record: preferences.readMailDisplayPreferences(),
      stored: localStorage.getItem('quillmarch-mail-view-options'),
      events,
    };
  });
  assert.equal(result.before, false);
  assert.equal(result.after, true);
  assert.deepEqual(patches, [{ mailRemoteImages: 'always' }], 'only what the profile lacks moves in; its own display choice wins');
  assert.equal(result.record.mailDisplay, 'html');
  assert.equal(result.record.mailRemoteImages, 'always');
  assert.deepEqual(result.record.mailKnownSenders, ['chef@example.org']);
  assert.doesNotMatch(result.stored, /mailKnownSenders|chef@/);
  assert.deepEqual(result.events, [{ initial: true }]);
  await context.close();
});
