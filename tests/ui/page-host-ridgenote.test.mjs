// The knowledge-service screens on the program's own command side (the test host): the real
// rn_* commands over a real profile file and Dovecot, the knowledge service's fixed address
// reached through connect-to at the host's scripted HTTPS fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { pageSuite, assertClean } from './support/browser.mjs';
import { startHostWorld, openUnlockedPage, runCommand } from './support/host-world.mjs';
import { until, toastIs } from './support/mailbox.mjs';
import { accountIdFor } from './support/fake-native.mjs';
import { mailKey } from './support/fake-ridgenote.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const password = 'Ridgenote-App-Passwort';
let account = null;
let knowledgeHost = null;

const openUnlocked = () => openUnlockedPage(world, browser, password);

const run = runCommand;

test('the settings dialog saves through rn_configure into the profile: a token is refused, a second save with the key left empty keeps it', async () => {
  account = await world.mail.addMailbox({ email: 'mara@quill.test', name: 'Mara Lindqvist', password: 'Mara-Mail-1' });
  await world.createProfile({ password, account });
  ({ names: [knowledgeHost] } = await world.web.services());
  await world.web.clear();
  await world.web.script([{ host: knowledgeHost, method: 'GET', path: '/api/mail/capabilities', json: { apiVersion: '1', kind: 'personal', knowledgeAllowed: true } }]);
  const opened = await openUnlocked();
  const { page } = opened;
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.click('#ridgenote-settings');
  await page.waitForSelector('#ai-dialog[open] .rn-category-row');
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'rn_mail_…');

  await page.fill('#ai-dialog [name=apiKey]', 'rn_pat_0123456789');
  await page.click('#ai-dialog button:text-is("Speichern")');
  await until(page, () => document.querySelector('#ai-dialog .rn-error').textContent !== '');
  assert.equal(await page.textContent('#ai-dialog .rn-error'), 'Bitte einen Ridgenote-Mail-API-Key (rn_mail_…) eintragen, keinen persönlichen Verwaltungs-Token.');
  assert.equal(await page.isVisible('#ai-dialog[open]'), true);

  // Automatic summaries off: the analysis below is the user's own start.
  await page.uncheck('#ai-dialog [name=automaticSummaries]');
  await page.fill('#ai-dialog .rn-category-row:nth-child(1) [name=id]', 'rechnung');
  await page.fill('#ai-dialog .rn-category-row:nth-child(1) [name=name]', 'Rechnungen');
  await page.selectOption('#ai-dialog [name=fallbackCategoryId]', 'other');
  await page.fill('#ai-dialog [name=apiKey]', mailKey);
  await page.click('#ai-dialog button:text-is("Speichern")');
  await toastIs(page, 'Ridgenote-Einstellungen gespeichert.');

  const saved = await run(page, 'rn_status', {});
  assert.equal(saved.configured, true);
  assert.equal(saved.automaticSummaries, false);
  assert.equal(saved.classifyMail, true);
  assert.equal(saved.fallbackCategoryId, 'other');
  assert.deepEqual(saved.categories.map((category) => category.id), ['rechnung', 'support', 'other']);
  assert.equal(Object.hasOwn(saved, 'apiKey'), false, 'the key never comes back');

  // Opened again: the stored key is kept when the field stays empty.
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.click('#ridgenote-settings');
  await page.waitForSelector('#ai-dialog[open] .rn-category-row');
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'Gespeicherten Schlüssel behalten');
  assert.equal(await page.isChecked('#ai-dialog [name=automaticSummaries]'), false);
  assert.equal(await page.inputValue('#ai-dialog .rn-category-row:nth-child(1) [name=name]'), 'Rechnungen');
  await page.selectOption('#ai-dialog [name=replyStyle]', 'friendly');
  await page.click('#ai-dialog button:text-is("Speichern")');
  // The first save's toast may still stand: the closed dialog tells this one is done.
  await until(page, () => !document.getElementById('ai-dialog').open, undefined, 'the second save');
  assert.equal(await page.textContent('#ai-dialog .rn-error'), '');
  assert.equal((await run(page, 'rn_status', {})).replyStyle, 'friendly');
  await assertClean(opened);
});

test('a mail from Dovecot is analysed and classified in the reader, its summary and kind reach the list, and the reply proposal comes from the same job', async () => {
  await world.mail.deliver(account.email, 'INBOX', {
    from: { name: 'Jonas Wehr', address: 'jonas@kunde.test' },
    to: [{ name: 'Mara', address: account.email }],
    subject: 'Rechnung 4711 fehlt',
    body: 'Hallo Mara,\n\ndie Rechnung 4711 ist bei uns nicht angekommen. Kannst du sie bitte noch einmal schicken?\n\nGruß Jonas',
  });
  const opened = await openUnlocked();
  const { page } = opened;
  await page.waitForSelector('.message-row:has-text("Rechnung 4711 fehlt")');
  const id = await page.getAttribute('.message-link:has-text("Rechnung 4711 fehlt")', 'data-open');
  await page.click('.message-link:has-text("Rechnung 4711 fehlt")');
  await page.waitForSelector('.ridgenote-panel button:text-is("Mail zusammenfassen")');

  // The service's answers name the analysed message by the program's own ids.
  const message = await run(page, 'mail_request', { accountId: accountIdFor(account.email), operation: 'get', payload: { folder: 'INBOX', id } });
  const ids = { apiVersion: '1', accountId: accountIdFor(account.email), messageId: message.stableId };
  const analysisId = `ma_${'1'.repeat(32)}`;
  const kindId = `ma_${'2'.repeat(32)}`;
  const result = {
    categoryId: 'rechnung',
    categoryReason: 'Es fehlt eine Rechnung.',
    summary: 'Jonas bittet um die Rechnung 4711.',
    replyDraft: 'Hallo Jonas,\n\nich schicke sie dir gleich.\n\nViele Grüße\n[Ihr Name]',
    priority: 'high',
    needsReview: true,
    actionRequired: true,
    contextUsed: [],
  };
  await world.web.clear();
  await world.web.script([
    { host: knowledgeHost, method: 'GET', path: '/api/mail/capabilities', json: { apiVersion: '1', kind: 'personal', knowledgeAllowed: true } },
    { host: knowledgeHost, method: 'POST', path: '/api/mail/analyze', times: 1, json: { ...ids, analysisId, status: 'queued', result: null } },
    {
      host: knowledgeHost,
      method: 'POST',
      path: '/api/mail/analyze',
      json: {
        ...ids,
        // The classification goes under a message id of its own, derived from the mail's.
        messageId: createHash('sha256').update(`corvalis-mail-kind-v1:${message.stableId}`).digest('hex'),
        analysisId: kindId,
        status: 'completed',
        result: { categoryId: 'human', categoryReason: 'Persönliche Anfrage.', summary: 'Anfrage', priority: 'low', needsReview: true, actionRequired: false },
      },
    },
    { host: knowledgeHost, method: 'GET', path: `/api/mail/analyses/${analysisId}`, json: { ...ids, analysisId, status: 'completed', result } },
  ]);

  await page.click('.ridgenote-panel button:text-is("Mail zusammenfassen")');
  await until(page, () => document.querySelector('.ridgenote-panel .rn-status')?.textContent === 'Analyse wartet auf Verarbeitung …', undefined, 'the queued analysis');
  // Polled after the service's two seconds; the classification follows the completed analysis.
  await page.waitForSelector('.ridgenote-panel .rn-summary', { timeout: 15000 });
  assert.equal(await page.textContent('.ridgenote-panel .rn-summary'), 'Jonas bittet um die Rechnung 4711.');
  assert.equal(await page.textContent('.ridgenote-panel .rn-category-label'), 'Rechnungen');
  assert.equal(await page.textContent('.ridgenote-panel .rn-priority'), 'Hohe Priorität');
  await until(page, () => document.querySelector('.ridgenote-panel .rn-heading .mail-kind')?.textContent === 'Menschen-Mail', undefined, 'the kind badge');
  const requests = (await world.web.requests(knowledgeHost)).map((request) => `${request.method} ${request.target}`);
  assert.deepEqual(
    requests.filter((line) => !line.endsWith('/capabilities')),
    ['POST /api/mail/analyze', `GET /api/mail/analyses/${analysisId}`, 'POST /api/mail/analyze'],
  );
  const first = (await world.web.requests(knowledgeHost)).find((request) => request.method === 'POST');
  assert.equal(first.headers.Authorization, `Bearer ${mailKey}`, 'the key stored by the first save, kept by the second');
  const submitted = JSON.parse(first.body);
  assert.equal(submitted.subject, 'Rechnung 4711 fehlt');
  assert.equal(submitted.from, 'jonas@kunde.test');
  assert.match(submitted.text, /Rechnung 4711 ist bei uns nicht angekommen/);

  // The list asks the program for its stored jobs: the summary and the kind of the row.
  await page.click('[data-reader-back]');
  await until(
    page,
    () => document.querySelector('.message-row [data-summary-id]')?.textContent === 'KI-Kurzfassung: Jonas bittet um die Rechnung 4711.',
    undefined,
    'the summary in the list',
  );
  const badge = page.locator('.message-row [data-kind-id]');
  assert.equal(await badge.isVisible(), true);
  assert.equal(await badge.textContent(), 'Menschen-Mail');
  assert.equal(await badge.getAttribute('data-kind'), 'human');

  // The reply proposal shows the stored job's draft, personalised.
  await page.click('.message-link:has-text("Rechnung 4711 fehlt")');
  await page.waitForSelector('.ridgenote-panel .rn-summary');
  await page.click('.reader-actions [data-action="reply"]');
  await until(page, () => document.querySelector('#rn-draft-preview') && !document.querySelector('#rn-draft-preview').hidden, undefined, 'the proposal');
  assert.equal(await page.textContent('#rn-draft-preview'), 'Hallo Jonas,ich schicke sie dir gleich.Viele GrüßeMara Lindqvist');
  await page.click('#rn-use-draft');
  assert.match(await page.inputValue('#composer [name=body]'), /^Hallo Jonas,\n\nich schicke sie dir gleich\.\n\nViele Grüße\nMara Lindqvist/);
  await assertClean(opened);
});
