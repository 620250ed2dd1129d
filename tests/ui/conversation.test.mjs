// The conversation block under an open message in the real page: the search, its summary texts,
// unfolding entries with one shared load, retries, and answers that arrive after a re-render.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { launchBrowser, openPage, screenshot } from './support/browser.mjs';
import { installReaderFixture } from './support/reader-fixture.mjs';

let server;
let browser;
let opened;

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  opened = await openPage(browser, server, { before: installReaderFixture });
  await opened.page.waitForSelector('.message-row');
  // A provider whose answers the test releases one by one.
  await opened.page.evaluate(() => {
    window.__threads = {
      make(email = 'me@example.org') {
        const calls = [];
        const pending = [];
        const ask = (kind, folder, id) =>
          new Promise((resolve, reject) => {
            calls.push([kind, folder, id]);
            pending.push({ kind, resolve, reject });
          });
        return {
          calls,
          pending,
          account: { id: 'acc', email },
          thread: (folder, id) => ask('thread', folder, id),
          get: (folder, id) => ask('get', folder, id),
        };
      },
      async settle(provider, kind, value, failure, last = false) {
        // A click's request may still be on its way to the provider.
        const matchingNow = () => provider.pending.map((entry, index) => (entry.kind === kind ? index : -1)).filter((index) => index >= 0);
        for (let waited = 0; matchingNow().length === 0 && waited < 5000; waited += 10) {
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
        const matching = matchingNow();
        if (matching.length === 0) throw new Error(`no pending ${kind} request`);
        const index = last ? matching.at(-1) : matching[0];
        const [entry] = provider.pending.splice(index, 1);
        if (failure) entry.reject(new Error(failure));
        else entry.resolve(value);
        await new Promise((resolve) => setTimeout(resolve, 0));
      },
    };
  });
});

after(async () => {
  await opened?.context.close();
  await browser?.close();
  await server?.close();
});

const block = () =>
  opened.page.evaluate(() => {
    const element = document.querySelector('.mail-thread');
    const content = element?.querySelector('.thread-content');
    return element
      ? {
          open: element.open,
          summary: element.querySelector('.thread-toggle').textContent,
          lines: [...content.children].map((child) => (child.matches('details') ? `[${child.querySelector('summary').textContent}]` : child.textContent)),
        }
      : null;
  });

const rows = [
  { folder: 'Sent', id: '4:1', from: { name: 'Lena', address: 'ME@example.org' }, date: '2024-03-05T09:30:00Z', subject: '', read: true },
  { folder: 'INBOX', id: '4:2', from: { name: '', address: 'anna@example.org' }, date: 'kaputt', subject: 'Re: Plan', read: false },
  { folder: 'INBOX', id: '4:3', from: { name: '', address: '' }, date: '2024-03-06T09:30:00Z', subject: 'Re: Plan', read: true },
];

test('the search runs at once; its answer names the count and the block lists the entries', async () => {
  const { page } = opened;
  await page.evaluate(() => {
    window.__p = window.__threads.make();
    window.__m = { id: 'x', sourceId: '9:9', folder: 'Archiv', from: { address: 'a@example.org' }, subject: 'Plan', body: 'Hallo' };
    return window.__reader.show(window.__m, { provider: window.__p, conversation: true });
  });
  assert.deepEqual(await block(), { open: false, summary: 'Verlauf wird verknüpft …', lines: ['Zugehörige Nachrichten werden gesucht …'] });
  assert.deepEqual(await page.evaluate(() => window.__p.calls), [['thread', 'Archiv', '9:9']]);
  await page.evaluate((list) => window.__threads.settle(window.__p, 'thread', { messages: list.slice(0, 1), partial: false }), rows);
  assert.equal((await block()).summary, 'Verlauf (1 weitere Mail)');

  await page.click('.mail-thread > summary');
  await page.waitForFunction(() => document.querySelector('.mail-thread').open);
  assert.equal(await page.evaluate(() => window.__p.calls.length), 1, 'unfolding after a result searches no more');
  const entry = (await block()).lines[0];
  assert.match(entry, /^\[Du .+ \(Ohne Betreff\) Sent\]$/);
  assert.match(entry, /^\[Du 05\.03\.2024, \d\d:30 /, 'medium date, short time');

  // A partial answer of three, and a retry that searches again.
  await page.evaluate(() => {
    window.__m2 = { id: 'y', folder: '', from: {}, body: '' };
    return window.__reader.show(window.__m2, { provider: window.__p, conversation: true });
  });
  assert.deepEqual(await page.evaluate(() => window.__p.calls.at(-1)), ['thread', 'INBOX', 'y']);
  await page.evaluate((list) => window.__threads.settle(window.__p, 'thread', { messages: list, partial: true }), rows);
  await page.click('.mail-thread > summary');
  await page.waitForFunction(() => document.querySelector('.mail-thread').open);
  let state = await block();
  assert.equal(state.summary, 'Verlauf (3+ weitere Mails)');
  assert.deepEqual(state.lines.slice(0, 2), ['Ein Teil des Verlaufs konnte nicht geladen werden. Einige Nachrichten können fehlen.', 'Erneut laden']);
  assert.equal(state.lines.length, 5);
  assert.match(state.lines[2], /^\[Du 05\.03\.2024, \d\d:30 \(Ohne Betreff\) Sent\]$/);
  assert.equal(state.lines[3], '[anna@example.org Ungelesen  Re: Plan INBOX]', 'an unreadable date is left out');
  assert.match(state.lines[4], /^\[Unbekannter Absender 06\.03\.2024, \d\d:30 Re: Plan INBOX\]$/);
  await screenshot(page, 'conversation-partial-1380x900');
  await page.click('.thread-retry');
  state = await block();
  assert.deepEqual(state, { open: true, summary: 'Verlauf wird verknüpft …', lines: ['Zugehörige Nachrichten werden gesucht …'] });
  await page.evaluate(() => window.__threads.settle(window.__p, 'thread', null, 'Der Verlauf konnte nicht geladen werden.'));
  state = await block();
  assert.deepEqual(state, { open: true, summary: 'Verlauf anzeigen', lines: ['Der Verlauf konnte nicht geladen werden.', 'Erneut versuchen'] });
  await page.click('.thread-retry');
  await page.evaluate(() => window.__threads.settle(window.__p, 'thread', { messages: [], partial: false }));
  // A mail without a conversation shows no line for it.
  assert.equal(await page.evaluate(() => document.querySelector('.mail-thread').getClientRects().length), 0);

  // A partial answer without rows still offers its retry.
  await page.evaluate(() => {
    window.__m3 = { id: 'w', folder: 'INBOX', from: {}, body: '' };
    return window.__reader.show(window.__m3, { provider: window.__p, conversation: true });
  });
  await page.evaluate(() => window.__threads.settle(window.__p, 'thread', { messages: [], partial: true }));
  await page.click('.mail-thread > summary');
  assert.deepEqual(await block(), {
    open: true,
    summary: 'Verlauf (0+ weitere Mails)',
    lines: ['Ein Teil des Verlaufs konnte nicht geladen werden. Einige Nachrichten können fehlen.', 'Erneut laden', 'Keine weiteren zugehörigen Mails gefunden.'],
  });
});

test('an unfolded entry loads once, shows its new text and history, retries after a failure and opens as a mail', async () => {
  const { page } = opened;
  await page.evaluate(async (list) => {
    window.__p = window.__threads.make();
    window.__m = { id: 'z', folder: 'INBOX', from: {}, body: '' };
    await window.__reader.show(window.__m, { provider: window.__p, conversation: true });
    await window.__threads.settle(window.__p, 'thread', { messages: list.slice(1, 3).map((row, index) => ({ ...row, failOpen: index === 1 })) });
  }, rows);
  await page.click('.mail-thread > summary');
  await page.click('.thread-message >> nth=0 >> summary');
  // The details element reports its unfolding in a task of its own.
  await page.waitForFunction(() => document.querySelector('.thread-message .thread-message-content').children.length > 0);
  const content = (index) =>
    page.evaluate((position) => {
      const entry = document.querySelectorAll('.thread-message')[position].querySelector('.thread-message-content');
      return [...entry.children].map((child) => (child.matches('details') ? `[${child.querySelector('summary').textContent}|${child.querySelector('.thread-text').textContent}]` : child.textContent));
    }, index);
  assert.deepEqual(await content(0), ['Nachricht wird geladen …']);
  await page.evaluate(() =>
    window.__threads.settle(window.__p, 'get', {
      from: { name: 'Anna', address: 'anna@example.org' },
      to: [{ name: 'Ich', address: 'me@example.org' }, { name: '', address: 'lu@example.org' }],
      body: 'Gern!\n\nAm 01.03.2024 schrieb Lena:\n> Passt es?',
    }),
  );
  assert.deepEqual(await content(0), [
    'Von: anna@example.org',
    'An: me@example.org, lu@example.org',
    'Gern!',
    '[Zitierten Verlauf anzeigen|Am 01.03.2024 schrieb Lena:\n> Passt es?]',
    'Als Mail öffnen',
  ]);
  // Folding and unfolding again uses the same load.
  await page.click('.thread-message >> nth=0 >> summary');
  await page.click('.thread-message >> nth=0 >> summary');
  assert.equal(await page.evaluate(() => window.__p.calls.filter((call) => call[0] === 'get').length), 1);
  await page.click('.thread-message >> nth=0 >> .thread-open');
  assert.deepEqual(await page.evaluate(() => window.__opened), ['4:2']);

  // The second entry: a failed load, a retry that loads again, an open that fails.
  await page.click('.thread-message >> nth=1 >> summary');
  await page.evaluate(() => window.__threads.settle(window.__p, 'get', null, 'Diese Nachricht ist nicht mehr in diesem Ordner.'));
  assert.deepEqual(await content(1), ['Diese Nachricht ist nicht mehr in diesem Ordner.', 'Erneut versuchen']);
  await page.click('.thread-message >> nth=1 >> .thread-load-retry');
  assert.equal(await page.evaluate(() => window.__p.calls.filter((call) => call[0] === 'get').length), 3);
  await page.evaluate(() => window.__threads.settle(window.__p, 'get', { from: {}, to: [], body: '   ' }));
  assert.deepEqual(await content(1), ['Von: ', 'An: ', 'Kein darstellbarer Mailtext.', 'Als Mail öffnen']);
  await page.click('.thread-message >> nth=1 >> .thread-open');
  await page.waitForFunction(() => document.querySelectorAll('.thread-message')[1].querySelector('.thread-message-content').lastChild.matches('p'));
  assert.equal((await content(1)).at(-1), 'Diese Nachricht ist nicht mehr in diesem Ordner.');
});

test('an answer after a re-render reaches the newest block; a refreshed conversation is not overwritten by an old search', async () => {
  const { page } = opened;
  await page.evaluate(async () => {
    window.__p = window.__threads.make();
    window.__m = { id: 'r', folder: 'INBOX', from: {}, body: '' };
    await window.__reader.show(window.__m, { provider: window.__p, conversation: true });
    // The reader is drawn again while the search runs.
    await window.__reader.show(window.__m, { provider: window.__p, conversation: true });
  });
  assert.equal(await page.evaluate(() => window.__p.calls.length), 1, 'no second search while one runs');
  await page.evaluate((list) => window.__threads.settle(window.__p, 'thread', { messages: list.slice(0, 2) }), rows);
  assert.equal((await block()).summary, 'Verlauf (2 weitere Mails)');

  await page.evaluate(async () => {
    await window.__reader.show(window.__m, { provider: window.__p, conversation: true });
    const { refreshConversation } = await import('/conversation.js');
    window.__stale = window.__threads.make();
    // The first binding below starts a search that the refresh then makes stale.
    window.__m3 = { id: 's', folder: 'INBOX', from: {}, body: '' };
    await window.__reader.show(window.__m3, { provider: window.__p, conversation: true });
    refreshConversation(window.__m3);
    await window.__reader.show(window.__m3, { provider: window.__p, conversation: true });
  });
  assert.deepEqual(await block(), { open: true, summary: 'Verlauf wird verknüpft …', lines: ['Zugehörige Nachrichten werden gesucht …'] });
  assert.equal(await page.evaluate(() => window.__p.pending.length), 2);
  // The refreshed search answers first, the old one last.
  await page.evaluate((list) => window.__threads.settle(window.__p, 'thread', { messages: list }, null, true), rows);
  await page.evaluate((list) => window.__threads.settle(window.__p, 'thread', { messages: list.slice(0, 1) }), rows);
  const state = await block();
  assert.equal(state.summary, 'Verlauf (3 weitere Mails)', 'the refreshed search owns the block');
  assert.equal(state.open, true);
});

test('with the demo mailbox the sent reply joins the conversation of its message', async () => {
  const { page } = opened;
  await page.evaluate(async () => {
    const { DemoProvider } = await import('/demo.js');
    const provider = new DemoProvider();
    const message = await provider.get('INBOX', '4');
    await window.__reader.show(message, { provider, conversation: true });
  });
  await page.waitForFunction(() => document.querySelector('.thread-toggle').textContent.startsWith('Verlauf ('));
  await page.click('.mail-thread > summary');
  const state = await block();
  assert.equal(state.summary, 'Verlauf (1 weitere Mail)');
  assert.match(state.lines[0], /^\[Du .+ Re: Ihr neuer Abschlag ab April Sent\]$/);
});
