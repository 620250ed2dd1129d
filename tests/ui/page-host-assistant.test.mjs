// The writing assistant and the search by meaning on the program's own command side (the test
// host): a real profile, Dovecot and the SMTP sink, the host's scripted AI server, and the host's
// FakeRidgenote for the embeddings of the semantic index.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, assertClean } from './support/browser.mjs';
import { startHostWorld, openUnlockedPage } from './support/host-world.mjs';
import { until, toastIs } from './support/mailbox.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Assistent-App-Passwort';
const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
let account = null;

async function openUnlocked() {
  const opened = await openUnlockedPage(world, browser, appPassword);
  const { page } = opened;
  await page.waitForSelector('.message-row');
  return opened;
}

async function openRow(page, subject) {
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForFunction((wanted) => document.querySelector('.reader-title')?.textContent.startsWith(wanted), subject);
}

test('the assistant is set up in its dialog, summarises a mail and writes a reply in the user\'s style that goes out through the SMTP sink', async () => {
  account = await world.mail.addMailbox({ email: 'lena@quill.test', name: 'Lena Sommer', password: 'Lena-Mail-1' });
  await world.createProfile({ password: appPassword, account });
  await world.mail.deliver(account.email, 'INBOX', {
    from: { name: 'Olaf Brandt', address: 'olaf@quill.test' },
    to: [{ name: 'Lena Sommer', address: account.email }],
    subject: 'Angebot für den Umbau',
    date: minutesAgo(5),
    body: 'Hallo Lena,\n\nanbei unser Angebot. Passt dir ein Termin am Donnerstag?\n\nOlaf',
  });
  const { https } = await world.web.services();
  const suggestion = 'Hallo Olaf,\n\ndanke für das Angebot. Donnerstag passt mir gut.\n\nViele Grüße\nLena';
  await world.web.clear();
  await world.web.script([
    { host: 'localhost', method: 'POST', path: '/v1/chat/completions', times: 1, json: { choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: '**Angebot** für den Umbau, Termin am Donnerstag?' } }] } },
    { host: 'localhost', method: 'POST', path: '/v1/chat/completions', json: { choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: suggestion } }] } },
  ]);
  const opened = await openUnlocked();
  const { page } = opened;
  assert.equal(await page.locator('.ai-strip').count(), 0);

  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.click('#assistant-settings');
  await page.waitForSelector('#ai-dialog[open] form');
  assert.equal(await page.inputValue('#ai-dialog [name=baseUrl]'), 'https://api.openai.com/v1', 'the program\'s default server');
  await page.check('#ai-dialog [name=protocol][value="chat-completions"]');
  await page.fill('#ai-dialog [name=baseUrl]', `${https}/v1`);
  await page.fill('#ai-dialog [name=apiKey]', 'ki-schluessel-lena');
  await page.fill('#ai-dialog [name=model]', 'klein');
  await page.fill('#ai-dialog [name=examples]', 'Viele Grüße\nLena\n---\nBis bald, Lena');
  await page.click('#ai-dialog [type=submit]');
  await toastIs(page, 'Schreibassistent eingerichtet.', false);
  const status = await page.evaluate(async () => (await import('/native.js')).invoke('ai_status'));
  assert.deepEqual(status, { anonymous: false, baseUrl: `${https}/v1`, configured: true, examples: ['Viele Grüße\nLena', 'Bis bald, Lena'], model: 'klein', protocol: 'chat-completions' });
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('settings-dialog').open);

  await openRow(page, 'Angebot für den Umbau');
  await page.click('#summarize');
  await page.waitForSelector('.ai-summary');
  assert.equal(await page.textContent('.ai-summary .ai-output strong'), 'Angebot');
  const [summaryRequest] = await world.web.requests('localhost');
  assert.equal(summaryRequest.target, '/v1/chat/completions');
  assert.equal(summaryRequest.headers.Authorization, 'Bearer ki-schluessel-lena');
  const asked = JSON.parse(JSON.parse(summaryRequest.body).messages.at(-1).content);
  assert.equal(asked.mail.subject, 'Angebot für den Umbau');
  assert.match(asked.mail.body, /Passt dir ein Termin am Donnerstag\?/);
  assert.equal(asked.mail.from.address, 'olaf@quill.test');

  await page.click('.reader-actions [data-action="reply"]');
  await page.waitForSelector('#composer[open] #ai-reply');
  await page.click('#ai-reply');
  await page.waitForSelector('#ai-draft-preview:not([hidden])');
  const replyRequest = (await world.web.requests('localhost')).at(-1);
  const replyContent = JSON.parse(JSON.parse(replyRequest.body).messages.at(-1).content);
  assert.deepEqual(replyContent.writingExamples, ['Viele Grüße\nLena', 'Bis bald, Lena']);
  assert.match(replyContent.draft, /^\n\nAm .* schrieb Olaf Brandt:\n> Hallo Lena,/);
  await page.click('#ai-use-draft');
  assert.equal(await page.inputValue('#composer [name=body]'), suggestion);

  // This desktop has no voice typing: the program's sentence as an error toast.
  await page.click('#dictate');
  await toastIs(page, 'Spracheingabe ist auf diesem Desktop nicht verfügbar.', true);

  await page.click('#composer [type=submit]');
  await toastIs(page, 'Nachricht gesendet.', false);
  const delivered = (await world.mail.sent()).filter((message) => message.rcptTo.includes('olaf@quill.test'));
  assert.equal(delivered.length, 1);
  assert.match(delivered[0].data, /^Subject: Re: Angebot =\?UTF-8\?B\?ZsO8cg==\?= den Umbau\r$/m);
  assert.match(delivered[0].data, /Donnerstag passt mir gut\./);
  await assertClean(opened);
});

test('mail from Dovecot is queued from the dialog, indexed by the program with the knowledge service\'s embeddings and found by meaning', async () => {
  await world.mail.deliver(account.email, 'INBOX', {
    from: { name: 'Büro Krause', address: 'buero@quill.test' },
    subject: 'Terminänderung Projekt Nord',
    date: minutesAgo(4),
    body: 'Die Besprechung am Montag wird auf Mittwoch verschoben.',
  });
  await world.mail.deliver(account.email, 'INBOX', {
    from: { name: 'Stadtwerke', address: 'service@stadtwerke.test' },
    subject: 'Ihre Rechnung',
    date: minutesAgo(3),
    body: 'Anbei finden Sie die Rechnung für Ihren Stromverbrauch.',
  });
  const opened = await openUnlocked();
  const { page } = opened;
  await page.waitForSelector('.message-link:has-text("Ihre Rechnung")');
  assert.equal(await page.isHidden('#semantic-search'), true, 'hidden until the knowledge service is set up');
  // What the knowledge-service settings save; their dialog then raises "ridgenote-configured".
  const key = `rn_mail_${'b'.repeat(48)}${'0'.repeat(15)}2`;
  await page.evaluate(async (apiKey) => {
    const { invoke } = await import('/native.js');
    await invoke('rn_configure', { config: { apiKey, categories: [{ id: 'allgemein', name: 'Allgemein' }], replyStyle: 'neutral' }, masterPassword: '' });
    window.dispatchEvent(new Event('ridgenote-configured'));
  }, key);
  await page.waitForSelector('#semantic-search:not([hidden])');

  await page.click('#semantic-search');
  await page.waitForSelector('#semantic-dialog[open]');
  await until(page, () => document.querySelector('.semantic-status').textContent === '0 Mails indexiert · 0 warten');
  await page.fill('.semantic-form [name=query]', 'verschobene Besprechung');
  await page.click('.semantic-form [type=submit]');
  await until(page, () => document.querySelector('.semantic-error').textContent !== '');
  assert.match(await page.textContent('.semantic-error'), /^Noch keine Mails im semantischen Suchindex\./);

  await page.click('.semantic-index summary');
  await page.click('#semantic-enqueue');
  await until(page, () => document.querySelector('.semantic-status').textContent === '0 Mails indexiert · 3 warten');
  const toService = await world.semantic.requests();
  assert.deepEqual(toService.map((request) => `${request.method} ${request.target}`), ['GET /api/mail/models'], 'no mail text before indexing');

  // The program's index worker: one queued mail per pass, fetched from Dovecot.
  for (let pass = 0; pass < 3; pass += 1) await world.semantic.indexPass();
  // The dialog asks again by itself while mails wait (every 5 seconds).
  const indexed = () => page.evaluate(() => document.querySelector('.semantic-status').textContent === '3 Mails indexiert · 0 warten');
  for (let tries = 0; tries < 150 && !(await indexed()); tries += 1) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(await page.textContent('.semantic-status'), '3 Mails indexiert · 0 warten');
  const embedded = (await world.semantic.requests()).filter((request) => request.target === '/api/mail/embeddings').map((request) => JSON.parse(request.body));
  assert.equal(embedded.length, 3);
  assert.ok(embedded.every((body) => body.excludeFromKnowledge === true && body.inputType === 'mail'));
  assert.ok(embedded.some((body) => body.input.some((text) => text.startsWith('Betreff: Terminänderung Projekt Nord\nDie Besprechung am Montag'))));

  await page.fill('.semantic-form [name=query]', 'Besprechung Montag Mittwoch verschoben');
  await page.click('.semantic-form [type=submit]');
  await page.waitForSelector('.semantic-hit');
  assert.equal(await page.textContent('.semantic-hit >> nth=0 >> strong'), 'Terminänderung Projekt Nord');
  await page.click('.semantic-hit >> nth=0');
  await page.waitForFunction(() => document.querySelector('.reader-title')?.textContent.startsWith('Terminänderung Projekt Nord'));
  assert.match(await page.textContent('.message-body'), /auf Mittwoch verschoben/);
  assert.equal(await page.evaluate(() => document.getElementById('semantic-dialog').open), false);
  await assertClean(opened);
});
