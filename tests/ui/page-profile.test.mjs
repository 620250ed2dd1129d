// The profile side of the mail screens: a shared mailbox as the only mailbox, synchronisations that
// take accounts away, the restored view, and a stored message that is completed from the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean } from './support/browser.mjs';
import { accountIdFor } from './support/fake-native.mjs';
import { appPassword, openMailbox, quiet, sampleRows, settle, subjects, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const mailOperation = (operation, test = () => true) => (name, args) =>
  name === 'mail_request' && args.operation === operation && test(args.payload ?? {});

const synchronise = (page) =>
  page.evaluate(async () => (await import('/native.js')).invoke('cloud_sync', { direction: 'auto' }));

test('with only a read-only shared mailbox the start opens it; it is not offered in the switcher and reading marks nothing', async () => {
  const team = { id: 'team:werkstatt', name: 'Werkstatt', email: 'team@quill.test', role: 'read', shared: true };
  const opened = await openMailbox(browser, server, {
    rows: [],
    accounts: [],
    setup: ({ native, world }) => {
      native.profile = null;
      native.unlocked = false;
      world.addMailbox({ email: team.email });
      for (const row of sampleRows(['Auftrag', 'Rechnung']).reverse()) world.deliver(team.email, 'INBOX', row);
      native.teams = [{ summary: team, email: team.email }];
    },
  });
  const { page, native } = opened;
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  assert.equal(await page.textContent('#connection-label'), team.email);
  assert.deepEqual(await page.$$eval('#account-switch option', (options) => options.map((option) => option.textContent)), ['Alle Postfächer']);
  assert.equal(native.mailCalls().length, 0, 'a shared mailbox goes through the cloud account');

  await page.click('.message-link:has-text("Auftrag")');
  await page.waitForSelector('.reader-card');
  await settle(() => quiet(page));
  const operations = native.named('cloud_team').map((call) => call.args.payload.mailOperation ?? call.args.payload.operation);
  assert.equal(operations.includes('flags'), false);
  assert.match(await page.textContent('.reader-title'), /Ungelesen/);
  await assertClean(opened);
});

test('a synchronisation that takes the open account away waits for the reader; one that takes all returns to the welcome screen', async () => {
  const accounts = [
    { email: 'anna@quill.test', name: 'Anna Berg' },
    { email: 'zweit@quill.test', name: 'Anna Berg' },
  ];
  const rows = [...sampleRows(['Alpha']), ...sampleRows(['Zweit']).map((row) => ({ ...row, account: 'zweit@quill.test' }))];
  const opened = await openMailbox(browser, server, { accounts, rows });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.click('.message-link:has-text("Alpha")');
  await page.waitForSelector('.reader-card');
  await settle(() => quiet(page));

  native.sync = (data) => {
    delete data.accounts[accountIdFor('anna@quill.test')];
    data.account = data.accounts[accountIdFor('zweit@quill.test')];
  };
  await synchronise(page);
  await settle(() => quiet(page));
  assert.equal(await page.textContent('#connection-label'), 'anna@quill.test', 'nothing changes under the reader');
  assert.equal(await page.locator('.reader-card').count(), 1);

  await page.click('[data-reader-back]');
  await until(page, () => document.getElementById('connection-label').textContent === 'zweit@quill.test');
  await until(page, () => document.querySelector('.message-subject')?.textContent === 'Zweit');
  await settle(() => quiet(page));

  // A change that leaves the current mailbox alone only repaints and says so.
  native.sync = () => {};
  await page.evaluate(() => {
    window.__synchronized = 0;
    window.addEventListener('profile-synchronized', () => (window.__synchronized += 1));
  });
  await synchronise(page);
  assert.equal(await page.evaluate(() => window.__synchronized), 1);
  assert.equal(await page.textContent('#connection-label'), 'zweit@quill.test');

  native.sync = (data) => {
    data.accounts = {};
    data.account = null;
  };
  await synchronise(page);
  await page.waitForSelector('text=Postfach direkt einrichten');
  assert.equal(await page.evaluate(() => document.body.classList.contains('login-required')), true);
  assert.equal(await page.evaluate(() => document.getElementById('folders').children.length), 0);
  await assertClean(opened);
});

test('a restored fifth page asks the stored list for 180 rows', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native, configs } = opened;
  await settle(() => quiet(page));
  native.unlocked = false;
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  const device = await page.evaluate(() => localStorage.getItem('quillmarch-view-device'));
  native.views.set(device, {
    accountId: accountIdFor(configs[0].email),
    folder: 'INBOX',
    unreadOnly: false,
    query: '',
    filter: 'all',
    kindFilter: 'all',
    page: 5,
    scroll: 0,
    anchor: '',
  });
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  const stored = native.mailCalls('cached').filter((call) => call.args.payload.kind === 'list');
  assert.equal(stored.at(-1).args.payload.limit, 180);
  assert.equal(await page.textContent('.pagination > span'), '1–3 von 3', 'the page is clamped to the rows there are');
  await assertClean(opened);
});

test('a stored message without its HTML body is completed from the server, keeping a change made meanwhile', async () => {
  const rows = sampleRows(['Alpha', 'Beta']);
  rows[0].seen = true;
  rows[0].attachments = [{ filename: 'Notiz.txt', contentType: 'text/plain', base64: Buffer.from('Notiz').toString('base64') }];
  const opened = await openMailbox(browser, server, { rows });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  // What an older version stored: the text only.
  const store = native.stores.get(accountIdFor(configs[0].email));
  const uid = Number(rows[0].id.split(':')[1]);
  const row = store.folderRows('INBOX').get(uid);
  row.body = { ...row.preview, body: 'Nur der Text aus der alten Ablage.' };

  const full = native.hold(mailOperation('get'));
  await page.click('.message-link:has-text("Alpha")');
  await full.arrived;
  await page.waitForSelector('.reader-card');
  assert.equal(await page.textContent('.message-body'), 'Nur der Text aus der alten Ablage.');
  await page.click('.reader-actions [data-action="unread"]');
  full.release();
  await until(page, () => document.querySelector('.message-body')?.textContent === 'Text von Alpha.');
  await settle(() => quiet(page));
  assert.match(await page.textContent('.reader-title'), /Ungelesen/, 'the change made meanwhile stays');
  assert.equal(world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha').seen, false);

  // A save dialog that the user cancels.
  native.hold((name) => name === 'save_attachment').fail('Speichern abgebrochen.');
  await page.click('[data-attachment="0"]');
  await until(page, () => document.getElementById('toast').classList.contains('error'));
  assert.equal(await page.textContent('#toast'), 'Speichern abgebrochen.');
  assert.equal(await page.isDisabled('[data-attachment="0"]'), false);
  await assertClean(opened);
});
