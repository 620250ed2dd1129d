// Swipes on the program's own command side (the test host): the actions reach Dovecot, and the
// swipe summary asks the host's scripted knowledge service through the real commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { startHostWorld, openUnlockedPage } from './support/host-world.mjs';
import { settle, quiet, until, toastIs } from './support/mailbox.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Wisch-App-Passwort';
const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();

async function openUnlocked() {
  const opened = await openUnlockedPage(world, browser, appPassword);
  const { page } = opened;
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  return opened;
}

async function swipe(page, subject, distance) {
  const box = await page.locator(`.message-row:has-text("${subject}") .message-link`).boundingBox();
  const x = Math.round(box.x + box.width / 2);
  const y = Math.round(box.y + box.height / 2);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + Math.sign(distance) * 20, y);
  await page.mouse.move(x + distance, y);
  await page.mouse.up();
}

// One mailbox for the file, made by the first test that needs it.
let account = null;
async function mailbox() {
  if (account) return account;
  account = await world.mail.addMailbox({ email: 'mara@quill.test', name: 'Mara Lind', password: 'Mara-Mail-1' });
  await world.createProfile({ password: appPassword, account });
  for (const [subject, minutes] of [
    ['Sommerfest', 10],
    ['Rechnung Mai', 20],
    ['Newsletter', 30],
  ]) {
    await world.mail.deliver(account.email, 'INBOX', {
      from: { name: 'Jonas Weber', address: 'jonas@quill.test' },
      to: [{ name: 'Mara Lind', address: account.email }],
      subject,
      date: minutesAgo(minutes),
      body: `Hallo Mara,\n\n${subject}: bitte bis Freitag ansehen.\n\nJonas`,
    });
  }
  return account;
}

test('swipes on a Dovecot mailbox: right marks read and unread again on the server, left archives into the server\'s Archive', async () => {
  await mailbox();
  // The defaults: left archives, right toggles read.
  const opened = await openUnlocked();
  const { page } = opened;

  await swipe(page, 'Sommerfest', 140);
  await toastIs(page, 'Als gelesen markiert.');
  await settle(() => quiet(page));
  assert.equal((await world.mail.flags(account.email, 'INBOX')).Sommerfest.seen, true);
  await page.waitForSelector('.message-row:not(.unread):has-text("Sommerfest")');

  await swipe(page, 'Sommerfest', 140);
  await toastIs(page, 'Als ungelesen markiert.');
  await settle(() => quiet(page));
  assert.equal((await world.mail.flags(account.email, 'INBOX')).Sommerfest.seen, false);

  await swipe(page, 'Newsletter', -140);
  await toastIs(page, 'Nachricht archiviert.');
  await until(page, () => ![...document.querySelectorAll('.message-subject')].some((subject) => subject.textContent.includes('Newsletter')), undefined, 'the row gone');
  await settle(() => quiet(page));
  assert.deepEqual(Object.keys(await world.mail.flags(account.email, 'Archive')), ['Newsletter']);
  assert.deepEqual(Object.keys(await world.mail.flags(account.email, 'INBOX')).sort(), ['Rechnung Mai', 'Sommerfest']);
  assert.equal(await page.locator('.reader-card').count(), 0, 'no swipe opened a message');
  await assertClean(opened);
});

test('the swipe summary through the real commands: the knowledge service\'s analysis is started, polled and shown, and the mail stays unread on the server', async () => {
  const { names } = await world.web.services();
  const [knowledgeHost] = names;
  await mailbox();
  const opened = await openUnlocked();
  const { page } = opened;
  // The right side's choice goes into the profile through the swipe panel.
  await page.click('#settings');
  await page.click('[data-settings-group="gestures"]');
  await page.selectOption('#swipe-settings [name=right]', 'summary');
  await page.click('text=Wischgesten speichern');
  await toastIs(page, 'Wischgesten gespeichert.');
  await page.click('#settings-dialog [data-settings-close]');
  const shared = await page.evaluate(async () => (await import('/native.js')).invoke('app_request', { operation: 'profile_preferences', payload: {} }));
  assert.deepEqual([shared.swipeLeft, shared.swipeRight], ['archive', 'summary']);
  const run = (name, args) => page.evaluate(async ([command, values]) => (await import('/native.js')).invoke(command, values), [name, args]);

  await world.web.clear();
  await world.web.script([{ host: knowledgeHost, method: 'GET', path: '/api/mail/capabilities', json: { apiVersion: '1', kind: 'personal', knowledgeAllowed: false } }]);
  assert.equal(await run('ai_set_enabled', { enabled: true }), null);
  const key = `rn_mail_${'b'.repeat(48)}${'0'.repeat(15)}2`;
  const settings = { apiKey: key, categories: [{ id: 'rechnung', name: 'Rechnungen' }], replyStyle: 'neutral', knowledgeStorage: false, classifyMail: false };
  assert.equal(await run('rn_configure', { config: settings, masterPassword: '' }), null);
  // The start-up code reads the AI preferences again on this event.
  await page.evaluate(() => window.dispatchEvent(new Event('ridgenote-configured')));
  await page.waitForFunction(() => window.__hostAnswered.filter((name) => name === 'ai_preferences').length >= 2);

  // The service echoes the account and the message it was asked about.
  const rows = await page.evaluate(async () => (await import('/app.js')).state.messages.map((row) => ({ id: row.id, subject: row.subject })));
  const row = rows.find((entry) => entry.subject === 'Rechnung Mai');
  const accountId = await page.evaluate(async () => (await import('/app.js')).state.accounts[0].id);
  const { stableId } = await run('mail_request', { accountId, operation: 'get', payload: { folder: 'INBOX', id: row.id } });
  const analysisId = `ma_${'c'.repeat(32)}`;
  const analysis = {
    analysisId,
    apiVersion: '1',
    accountId: `mailbox-${createHash('sha256').update(account.email).digest('hex')}`,
    messageId: stableId,
  };
  await world.web.script([
    { host: knowledgeHost, method: 'GET', path: '/api/mail/capabilities', json: { apiVersion: '1', kind: 'personal', knowledgeAllowed: false } },
    { host: knowledgeHost, method: 'POST', path: '/api/mail/analyze', status: 202, json: { ...analysis, status: 'queued' } },
    {
      host: knowledgeHost,
      method: 'GET',
      path: `/api/mail/analyses/${analysisId}`,
      json: {
        ...analysis,
        status: 'completed',
        result: { categoryId: 'rechnung', needsReview: true, summary: 'Jonas bittet, die **Rechnung Mai** bis Freitag anzusehen.', priority: 'normal', actionRequired: true },
      },
    },
  ]);
  await world.web.clear();

  await swipe(page, 'Rechnung Mai', 140);
  await page.getByRole('dialog', { name: 'Zusammenfassung' }).waitFor();
  await until(
    page,
    () => document.querySelector('.swipe-summary-body')?.textContent === 'Jonas bittet, die Rechnung Mai bis Freitag anzusehen.',
    undefined,
    'the summary of the service',
  );
  assert.equal(await page.innerHTML('.swipe-summary-body'), '<p style="margin:0 0 1em">Jonas bittet, die <strong>Rechnung Mai</strong> bis Freitag anzusehen.</p>');
  await screenshot(page, 'host-swipe-summary-1380x900');
  const asked = (await world.web.requests(knowledgeHost)).map((request) => `${request.method} ${request.target}`).filter((line) => !line.endsWith('/capabilities'));
  assert.deepEqual(asked, ['POST /api/mail/analyze', `GET /api/mail/analyses/${analysisId}`]);
  const [sent] = (await world.web.requests(knowledgeHost)).filter((request) => request.target === '/api/mail/analyze');
  const body = JSON.parse(sent.body);
  assert.deepEqual([body.messageId, body.subject, body.from, body.to, body.excludeFromKnowledge], [stableId, 'Rechnung Mai', 'jonas@quill.test', [account.email], true]);
  assert.match(body.text, /Rechnung Mai: bitte bis Freitag ansehen\./);

  await page.click('.swipe-summary-dialog [aria-label="Zusammenfassung schließen"]');
  await until(page, () => document.querySelector('.swipe-summary-dialog') === null, undefined, 'the dialog removed');
  await settle(() => quiet(page));
  assert.equal((await world.mail.flags(account.email, 'INBOX'))['Rechnung Mai'].seen, false);
  // The program kept the job: the next summary of the mail takes it without a new analysis.
  const status = await run('rn_status', { messageId: stableId, accountId });
  assert.equal(status.job.analysis.status, 'completed');
  await assertClean(opened);
});
