// The reading view with its message display, quoted history and conversation, and the composer
// reached from it and from the side bar, in the whole page on the demo mailbox of a plain browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { composer, fillComposer, sendComposer, toastText } from './support/compose-flow.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

async function demoPage() {
  const opened = await openPage(browser, server);
  await opened.page.waitForSelector('.message-row');
  return opened;
}

async function assertClean({ page, watch }) {
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  assert.deepEqual(server.calls, [], 'the demo mailbox sends no command');
  await page.context().close();
}

async function openRow(page, subject) {
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForFunction((wanted) => document.querySelector('.reader-title')?.textContent.startsWith(wanted), subject);
}

const threadSummary = (page) => page.textContent('.reader-content > .mail-thread > summary');

test('a message shows its disclosure and its conversation, and a related message opens in its own folder', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await openRow(page, 'Ihr neuer Abschlag ab April');

  const disclosure = await page.evaluate(() => {
    const details = document.querySelector('.reader-content .mail-address-details');
    return {
      summary: details.querySelector('summary').textContent,
      open: details.open,
      rows: [...details.querySelectorAll('dt')].map((term) => `${term.textContent}: ${term.nextElementSibling.textContent}`),
    };
  });
  assert.deepEqual(disclosure, {
    summary: 'Absender & Empfänger',
    open: false,
    rows: ['Von: Stadtwerke Lindenau <kundenservice@example.org>', 'An: Lena <lena.sommer@example.org>'],
  });
  // A demo message has no HTML version: no display controls, the text stays.
  assert.equal(await page.locator('.mail-display-controls').count(), 0);
  assert.match(await page.textContent('.message-body'), /^Guten Tag Frau Sommer,/);

  await page.waitForFunction(() => document.querySelector('.mail-thread > summary')?.textContent === 'Verlauf (1 weitere Mail)');
  await page.click('.mail-thread > summary');
  await page.click('.thread-message > summary');
  await page.waitForSelector('.thread-open');
  assert.match(await page.textContent('.thread-message-content .thread-text'), /vielen Dank für die Information/);
  await screenshot(page, 'reader-conversation-1380x900');

  await page.click('.thread-open');
  await page.waitForFunction(() => document.querySelector('.reader-title')?.textContent === 'Re: Ihr neuer Abschlag ab April');
  assert.equal(await page.title(), 'Quillmarch – Re: Ihr neuer Abschlag ab April');
  assert.equal(await page.getAttribute('[data-folder="Sent"]', 'class'), 'folder-button active');
  assert.match(await page.textContent('.message-body'), /^Guten Tag,\n\nvielen Dank/);
  // From the reply the conversation leads back to the message it answers.
  await page.waitForFunction(() => document.querySelector('.mail-thread > summary')?.textContent === 'Verlauf (1 weitere Mail)');
  await assertClean(opened);
});

test('a reply from the reader keeps the quoted history apart, and the sent copy shows it folded away', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await openRow(page, 'Ihr neuer Abschlag ab April');
  await page.waitForFunction(() => document.querySelector('.mail-thread > summary')?.textContent.startsWith('Verlauf ('));

  await page.click('.reader-actions [data-action="reply"]');
  await page.waitForSelector(`${composer}[open]`);
  assert.equal(await page.textContent('#composer-title'), 'Antworten');
  assert.equal(await page.inputValue(`${composer} [name=to]`), 'kundenservice@example.org');
  assert.equal(await page.inputValue(`${composer} [name=subject]`), 'Re: Ihr neuer Abschlag ab April');
  const drafted = await page.inputValue(`${composer} [name=body]`);
  assert.match(drafted, /^\n\nAm \d\d\.\d\d\.\d\d schrieb Stadtwerke Lindenau:\n> Guten Tag Frau Sommer,\n/);
  // The cursor stands before the quote.
  await page.keyboard.type('Danke, das passt so.');
  await screenshot(page, 'reader-reply-1380x900');
  assert.equal(await sendComposer(page), false);
  assert.deepEqual(await toastText(page), { text: 'Demo-Nachricht unter „Gesendet“ abgelegt.', error: false });
  // The reader still shows the answered message: its conversation is searched again, unfolded.
  await page.waitForFunction(() => document.querySelector('.reader-content > .mail-thread')?.open === true);
  assert.equal(await page.textContent('.reader-title'), 'Ihr neuer Abschlag ab April');

  await page.click('[data-reader-back]');
  await page.click('[data-folder="Sent"]');
  await page.waitForFunction(() => document.querySelectorAll('.message-row').length === 2);
  await page.click('.message-link:has-text("Danke, das passt so.")');
  await page.waitForSelector('.reader-card');
  assert.equal(await page.textContent('.message-body'), 'Danke, das passt so.');
  const quote = await page.evaluate(() => {
    const details = document.querySelector('.reader-content > .thread-quote');
    return { summary: details?.querySelector('summary').textContent, open: details?.open, text: details?.querySelector('.thread-text').textContent };
  });
  assert.equal(quote.summary, 'Zitierten Verlauf anzeigen');
  assert.equal(quote.open, false);
  assert.match(quote.text, /^Am \d\d\.\d\d\.\d\d schrieb Stadtwerke Lindenau:\n> Guten Tag Frau Sommer,\n/);
  await screenshot(page, 'reader-quoted-history-1380x900');
  await assertClean(opened);
});

test('the compose button opens a new message; sending it refreshes the list behind the dialog', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await page.click('#compose');
  await page.waitForSelector(`${composer}[open]`);
  assert.equal(await page.textContent('#composer-title'), 'Neue Nachricht');
  assert.equal(await page.textContent(`${composer} [type=submit]`), 'Senden ausprobieren');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'to');
  await fillComposer(page, { to: 'jonas.weber@example.org', subject: 'Kuchen am Sonntag', body: 'Ich bringe ihn mit.' });
  assert.equal(await sendComposer(page), false);
  assert.deepEqual(await toastText(page), { text: 'Demo-Nachricht unter „Gesendet“ abgelegt.', error: false });
  await page.click('[data-folder="Sent"]');
  // The demo's own messages carry today's date at fixed hours, so the new one need not be first.
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.message-row .message-subject')].some((subject) => subject.textContent.trim() === 'Kuchen am Sonntag'),
  );

  // Behind the gate of the program there is no composer; here the gate never stands.
  await openRow(page, 'Kuchen am Sonntag');
  await page.click('.reader-actions [data-action="forward"]');
  await page.waitForSelector(`${composer}[open]`);
  assert.equal(await page.textContent('#composer-title'), 'Weiterleiten');
  assert.equal(await page.inputValue(`${composer} [name=subject]`), 'Fwd: Kuchen am Sonntag');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), false, 'an untouched forward closes at once');
  await assertClean(opened);
});

test('the settings panel "Mailanzeige" saves the choices that the next message follows', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await page.click('#settings');
  await page.click('[data-settings-group="display"]');
  const form = '[data-settings-panel="display"] #mail-display-settings';
  await page.waitForSelector(form);
  assert.equal(await page.inputValue(`${form} [name=mailDisplay]`), 'text');
  await page.check(`${form} [name=mailSenderDetails]`);
  await page.click(`${form} [type=submit]`);
  assert.deepEqual(await toastText(page), { text: 'Mailanzeige gespeichert.', error: false });
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);

  await openRow(page, 'Testumgebung ist bereit');
  assert.equal(await page.evaluate(() => document.querySelector('.reader-content .mail-address-details').open), true);
  await assertClean(opened);
});
