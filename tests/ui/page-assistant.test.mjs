// The writing assistant (settings dialog, reader strip, composer box, managed jobs), the AI switch
// and the search by meaning, in Chromium against the fake command side; page.clock where the
// screens wait (the managed job's polls, the index status), so nothing here waits real seconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, assertClean } from './support/browser.mjs';
import { openMailbox, sampleRows, until, toastIs } from './support/mailbox.mjs';
import { aiOff, dictateFails, installAssistant } from './support/fake-assistant.mjs';
import { accountIdFor } from './support/fake-native.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const notSetUp = 'Bitte richte den Schreibassistenten ein und starte die Aktion anschließend erneut.';

// A mailbox on the fake command side with the assistant's commands installed.
async function openAssistant(assistant = {}, options = {}) {
  let ai;
  const opened = await openMailbox(browser, server, {
    ...options,
    setup: (context) => {
      ai = installAssistant(context.native, assistant);
      options.setup?.(context, ai);
    },
  });
  return { ...opened, ai };
}

const answered = (page, name) => page.evaluate((wanted) => window.__hostAnswered.filter((entry) => entry === wanted).length, name);

async function openRow(page, subject) {
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForFunction((wanted) => document.querySelector('.reader-title')?.textContent.startsWith(wanted), subject);
}

// "KI & Schreibstil einrichten" opens over the settings dialog, which stays open behind it.
async function openAssistantSettings(page) {
  if (!(await page.evaluate(() => document.getElementById('settings-dialog').open))) {
    await page.click('#settings');
    await page.click('[data-settings-group="ai"]');
  }
  await page.click('#assistant-settings');
  await page.waitForSelector('#ai-dialog[open] form');
}

test('the settings dialog: defaults of a new assistant, the key emptied without a key, examples split at "---", and the stored values read back', async () => {
  const opened = await openAssistant();
  const { page, native, ai } = opened;
  await openAssistantSettings(page);
  assert.equal(await page.textContent('#ai-title'), 'Dein Schreibassistent');
  assert.equal(await page.inputValue('#ai-dialog [name=baseUrl]'), 'https://api.openai.com/v1');
  assert.equal(await page.inputValue('#ai-dialog [name=model]'), 'gpt-5-mini');
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'API-Schlüssel eingeben');
  assert.equal(await page.isChecked('#ai-dialog [name=protocol][value=responses]'), true);
  assert.equal(await page.locator('#ai-dialog [name=masterPassword]').count(), 1, 'asked while no assistant is set up');

  await page.fill('#ai-dialog [name=apiKey]', 'tippte-schluessel');
  await page.check('#ai-dialog [name=anonymous]');
  assert.equal(await page.inputValue('#ai-dialog [name=apiKey]'), '');
  assert.equal(await page.isDisabled('#ai-dialog [name=apiKey]'), true);
  await page.check('#ai-dialog [name=protocol][value="chat-completions"]');
  await page.fill('#ai-dialog [name=baseUrl]', 'https://ki.quill.test/v1');
  await page.fill('#ai-dialog [name=examples]', 'A\n  ---  \nB\n---');
  const preferencesBefore = native.named('ai_preferences').length;
  await page.click('#ai-dialog [type=submit]');
  await toastIs(page, 'Schreibassistent eingerichtet.');
  assert.equal(await page.evaluate(() => document.getElementById('ai-dialog').open), false);
  assert.deepEqual(native.named('ai_configure').map((call) => call.args), [
    {
      config: { apiKey: '', model: 'gpt-5-mini', examples: ['A', 'B'], baseUrl: 'https://ki.quill.test/v1', protocol: 'chat-completions', anonymous: true },
      masterPassword: '',
    },
  ]);
  // "assistant-configured": the start-up code asks for the preferences again.
  await until(page, (count) => window.__hostCalls.filter((name) => name === 'ai_preferences').length > count, preferencesBefore - 0);

  await openAssistantSettings(page);
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'Beim gleichen Server: Schlüssel behalten');
  assert.equal(await page.locator('#ai-dialog [name=masterPassword]').count(), 0);
  assert.equal(await page.inputValue('#ai-dialog [name=examples]'), 'A\n\n---\n\nB');
  assert.equal(await page.isChecked('#ai-dialog [name=protocol][value="chat-completions"]'), true);
  assert.equal(await page.isChecked('#ai-dialog [name=anonymous]'), true);

  // Another server without its key: the native sentence in the error line, the dialog stays.
  await page.uncheck('#ai-dialog [name=anonymous]');
  await page.fill('#ai-dialog [name=baseUrl]', 'https://anderer.quill.test/v1');
  await page.click('#ai-dialog [type=submit]');
  await until(page, () => document.getElementById('ai-error').textContent !== '');
  assert.match(await page.textContent('#ai-error'), /^Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben/);
  assert.equal(await page.isEnabled('#ai-dialog [type=submit]'), true);
  // A text area of blanks saves no example.
  await page.fill('#ai-dialog [name=apiKey]', 'neuer-schluessel');
  await page.fill('#ai-dialog [name=examples]', '   \n  \n');
  await page.click('#ai-dialog [type=submit]');
  await toastIs(page, 'Schreibassistent eingerichtet.');
  assert.deepEqual(native.named('ai_configure').at(-1).args.config.examples, []);
  assert.equal(ai.config.apiKey, 'neuer-schluessel');
  await assertClean(opened);
});

test('the managed AI box switches at once and restores itself on a failure; saving with it ticked sends the examples to the account', async () => {
  const opened = await openAssistant({ configured: true });
  const { page, native, ai } = opened;
  await openAssistantSettings(page);
  assert.equal(await page.isChecked('#ai-managed'), false);
  await page.check('#ai-managed');
  await toastIs(page, 'KI des Quillmarch-Kontos ausgewählt.');
  assert.deepEqual(native.named('ai_managed_set').map((call) => call.args), [{ enabled: true }]);
  assert.equal(ai.managed, true);

  const managedSet = native.overrides.get('ai_managed_set');
  native.overrides.set('ai_managed_set', () => {
    throw 'Bitte zuerst am Quillmarch-Konto anmelden.';
  });
  // The box flips back as soon as the refusal is in.
  await page.click('#ai-managed');
  await toastIs(page, 'Bitte zuerst am Quillmarch-Konto anmelden.', true);
  assert.equal(await page.isChecked('#ai-managed'), true, 'the box shows what is stored');
  native.overrides.set('ai_managed_set', managedSet);

  await page.fill('#ai-dialog [name=examples]', 'Viele Grüße, Anna\n---\nBis bald!');
  await page.click('#ai-dialog [type=submit]');
  await until(page, () => !document.getElementById('ai-dialog').open);
  assert.deepEqual(native.named('ai_managed_set').at(-1).args, { enabled: true, examples: ['Viele Grüße, Anna', 'Bis bald!'] });
  assert.equal(native.named('ai_configure').length, 0, 'the own server settings stay as they are');
  await assertClean(opened);
});

test('the reader strip: a summary goes before the text as formatted text, the AI switched off elsewhere sends nothing, and without a server the dialog opens', async () => {
  const rows = sampleRows(['Alpha', 'Beta']);
  rows.push({ folder: 'Sent', subject: 'Meine Antwort', from: { name: 'Anna Berg', address: 'anna@quill.test' }, date: new Date().toISOString(), body: 'Liebe Grüße und bis Montag.' });
  const opened = await openAssistant({ configured: true }, { rows });
  const { page, native, ai } = opened;
  ai.reply = () => '**Wichtig:** Termin verschoben. <b>kein Markup</b>';
  await openRow(page, 'Alpha');
  assert.equal(await page.locator('#learn-style').count(), 0, 'only for the sent folder');
  const held = native.hold((name) => name === 'ai_request');
  await page.click('#summarize');
  await held.arrived;
  assert.equal(await page.textContent('#summarize'), 'Wird zusammengefasst …');
  assert.equal(await page.isDisabled('#summarize'), true);
  held.release();
  await page.waitForSelector('.ai-summary');
  assert.equal(await page.textContent('#summarize'), 'Kurz zusammenfassen');
  assert.equal(await page.isEnabled('#summarize'), true);
  const summary = await page.evaluate(() => {
    const section = document.querySelector('.ai-summary');
    return {
      label: section.getAttribute('aria-label'),
      strong: section.querySelector('.ai-output strong')?.textContent,
      text: section.querySelector('.ai-output').textContent,
      bold: section.querySelectorAll('.ai-output b').length,
      beforeBody: section.nextElementSibling?.classList.contains('message-body'),
    };
  });
  assert.deepEqual(summary, { label: 'KI-Zusammenfassung', strong: 'Wichtig:', text: 'Wichtig: Termin verschoben. <b>kein Markup</b>', bold: 0, beforeBody: true });
  const [request] = native.named('ai_request');
  assert.deepEqual(request.args, {
    mode: 'summary',
    message: { subject: 'Alpha', body: 'Text von Alpha.', from: { name: 'Absender 1', address: 'absender1@quill.test' } },
    draft: '',
    instruction: '',
  });

  // Another device switched the AI features off: the strip still stands, the action refuses.
  native.profile.data.ai_disabled = true;
  await page.click('#summarize');
  await toastIs(page, aiOff, true);
  assert.equal(native.named('ai_request').length, 1);
  native.profile.data.ai_disabled = false;

  ai.config = null;
  await page.click('#summarize');
  await page.waitForSelector('#ai-dialog[open] form');
  await toastIs(page, notSetUp, true);
  assert.equal(native.named('ai_request').length, 1);
  await page.click('[data-ai-close]');

  await page.click('[data-reader-back]');
  await page.click('[data-folder="Sent"]');
  await page.waitForSelector('.message-link:has-text("Meine Antwort")');
  ai.config = { apiKey: 'k', model: 'klein', baseUrl: 'https://ki.quill.test/v1', protocol: 'responses', anonymous: false, examples: [] };
  await openRow(page, 'Meine Antwort');
  await page.click('#learn-style');
  await toastIs(page, 'Antwort als Schreibbeispiel gespeichert.');
  assert.deepEqual(native.named('ai_add_example').map((call) => call.args), [{ text: 'Liebe Grüße und bis Montag.' }]);
  ai.config.examples = Array.from({ length: 10 }, (_, index) => `Beispiel ${index}`);
  await page.click('#learn-style');
  await toastIs(page, 'Bereits 10 Beispiele vorhanden.', true);
  await assertClean(opened);
});

test('a managed summary polls every 2 seconds while queued or running; a job still running after 240 seconds gives up, a failed one says why', async () => {
  const opened = await openAssistant({ configured: false, managed: true, managedExamples: ['Gruß, Anna'] }, { clock: true });
  const { page, native, ai } = opened;
  await page.clock.pauseAt(Date.now() + 1000);
  ai.managedJob = [{ status: 'queued' }, { status: 'running' }, { status: 'completed', text: 'Vom Konto: kurz gefasst.' }];
  await openRow(page, 'Alpha');
  await page.click('#summarize');
  await until(page, () => window.__hostAnswered.includes('cloud_managed_ai'));
  const [start] = native.named('cloud_managed_ai');
  assert.match(start.args.payload.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(
    { ...start.args.payload, requestId: null },
    {
      operation: 'start',
      requestId: null,
      mode: 'summary',
      message: { subject: 'Alpha', body: 'Text von Alpha.', from: { name: 'Absender 1', address: 'absender1@quill.test' } },
      draft: '',
      instruction: '',
      examples: ['Gruß, Anna'],
    },
  );
  await page.clock.runFor(1999);
  assert.equal(await answered(page, 'cloud_managed_ai'), 1, 'no poll before 2 seconds');
  await page.clock.runFor(1);
  await until(page, () => window.__hostAnswered.filter((name) => name === 'cloud_managed_ai').length === 2);
  await page.clock.runFor(2000);
  await page.waitForSelector('.ai-summary');
  assert.equal(await page.textContent('.ai-summary .ai-output'), 'Vom Konto: kurz gefasst.');
  assert.deepEqual(
    native.named('cloud_managed_ai').slice(1).map((call) => call.args.payload),
    [{ operation: 'poll', requestId: start.args.payload.requestId }, { operation: 'poll', requestId: start.args.payload.requestId }],
  );
  assert.equal(native.named('ai_request').length, 0);

  // Never done: one poll every 2 seconds up to the deadline, then the page gives up.
  ai.managedJob = [{ status: 'queued' }];
  const before = native.named('cloud_managed_ai').length;
  await page.click('#summarize');
  await until(page, (count) => window.__hostAnswered.filter((name) => name === 'cloud_managed_ai').length === count + 1, before);
  for (let poll = 1; poll <= 120; poll += 1) {
    await page.clock.runFor(2000);
    await until(page, (count) => window.__hostAnswered.filter((name) => name === 'cloud_managed_ai').length === count, before + 1 + poll);
  }
  await toastIs(page, 'Die KI benötigt länger. Bitte später erneut versuchen.', true);
  await page.clock.runFor(10000);
  assert.equal(native.named('cloud_managed_ai').length, before + 121, 'the start and 120 polls');

  ai.managedJob = [{ status: 'running' }, { status: 'failed', error: 'Der KI-Dienst ist ausgelastet.' }];
  await page.click('#summarize');
  await until(page, (count) => window.__hostAnswered.filter((name) => name === 'cloud_managed_ai').length === count, before + 122);
  await page.clock.runFor(2000);
  await toastIs(page, 'Der KI-Dienst ist ausgelastet.', true);
  await assertClean(opened);
});

test('the composer box: one generation at a time, an empty wish only focuses the field, the suggestion is taken over on request, and dictation fails with the desktop\'s sentence', async () => {
  const opened = await openAssistant({ configured: true });
  const { page, native, ai } = opened;
  await openRow(page, 'Alpha');
  await page.click('.reader-actions [data-action="reply"]');
  await page.waitForSelector('#composer[open] .ai-revise');
  const draft = await page.inputValue('#composer [name=body]');
  const held = native.hold((name) => name === 'ai_request');
  await page.click('#ai-reply');
  await held.arrived;
  assert.equal(await page.textContent('#composer .reply-suggestion .suggestion-status'), 'Vorschlag wird erstellt …');
  assert.equal(await page.getAttribute('#composer .reply-suggestion', 'aria-label'), 'KI-Vorschlag');
  assert.deepEqual(await page.$$eval('#composer .ai-revise button', (buttons) => buttons.map((button) => button.disabled)), [true, true, true]);
  await page.fill('#revision', 'Kürzer bitte');
  await page.click('#revise-draft', { force: true });
  held.release();
  await page.waitForSelector('#ai-draft-preview:not([hidden])');
  assert.equal(await page.textContent('#ai-draft-preview'), 'Antwort für reply');
  assert.deepEqual(
    native.named('ai_request').map((call) => call.args),
    [{ mode: 'reply', message: { subject: 'Alpha', body: 'Text von Alpha.', from: { name: 'Absender 1', address: 'absender1@quill.test' } }, draft, instruction: '' }],
  );
  assert.equal(await page.inputValue('#composer [name=body]'), draft, 'the suggestion never writes by itself');

  await page.fill('#revision', '   ');
  await page.click('#revise-draft');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'revision');
  assert.equal(native.named('ai_request').length, 1);

  ai.reply = ({ instruction }) => `Überarbeitet: ${instruction}`;
  await page.fill('#revision', '  Kürzer und lockerer  ');
  await page.click('#revise-draft');
  await until(page, () => document.getElementById('ai-draft-preview').textContent === 'Überarbeitet: Kürzer und lockerer');
  assert.deepEqual(native.named('ai_request').at(-1).args.instruction, 'Kürzer und lockerer');
  assert.equal(native.named('ai_request').at(-1).args.mode, 'revise');
  await page.click('#ai-use-draft');
  assert.equal(await page.inputValue('#composer [name=body]'), 'Überarbeitet: Kürzer und lockerer');

  ai.reply = () => {
    throw 'Die KI-Anfrage ist fehlgeschlagen. Bitte Modell und API-Zugang prüfen.';
  };
  await page.click('#ai-reply');
  await until(page, () => document.querySelector('#composer .suggestion-status').textContent.startsWith('Die KI-Anfrage ist fehlgeschlagen.'));
  assert.equal(await page.locator('#composer .reply-suggestion').count(), 1, 'one suggestion box per composer');

  await page.fill('#revision', 'Bitte');
  await page.click('#dictate');
  await toastIs(page, dictateFails, true);
  assert.equal(await page.isEnabled('#dictate'), true);
  ai.dictate = () => ({ text: 'freundlicher', system: false });
  await page.click('#dictate');
  await until(page, () => document.getElementById('revision').value === 'Bitte freundlicher');
  assert.equal(await page.isEnabled('#dictate'), true);

  await page.keyboard.press('Escape');
  await page.click('[data-confirm="discard"]');
  await page.click('[data-reader-back]');
  await page.click('#compose');
  await page.waitForSelector('#composer[open] .ai-revise');
  assert.equal(await page.locator('#ai-reply').count(), 0, 'a new message has no reply to suggest');
  await assertClean(opened);
});

test('the AI switch with the program: sent and stored, the assistant leaves the reader; a refused switch puts the box back', async () => {
  const opened = await openAssistant({ configured: true, ridgeNote: true });
  const { page, native } = opened;
  await page.waitForSelector('#semantic-search:not([hidden])');
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.uncheck('#ai-enabled');
  await toastIs(page, 'Quillmarch läuft ohne KI.');
  assert.deepEqual(native.named('ai_set_enabled').map((call) => call.args), [{ enabled: false }]);
  assert.equal(native.profile.data.ai_disabled, true);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalis-ai-disabled')), 'true');
  assert.equal(await page.isHidden('#semantic-search'), true);

  native.overrides.set('ai_set_enabled', () => {
    throw 'App-Speicher ist gesperrt.';
  });
  // The box flips back as soon as the refusal is in.
  await page.click('#ai-enabled');
  await toastIs(page, 'App-Speicher ist gesperrt.', true);
  assert.equal(await page.isChecked('#ai-enabled'), false);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('settings-dialog').open);
  await openRow(page, 'Alpha');
  assert.equal(await page.locator('.ai-strip').count(), 0);
  await assertClean(opened);
});

test('the index status: counts shown, asked again after 5 seconds while mails wait, never after closing; an error of the index goes to the error line', async () => {
  const opened = await openAssistant({ configured: true, ridgeNote: true }, { clock: true });
  const { page, native, ai } = opened;
  await page.clock.pauseAt(Date.now() + 1000);
  ai.semantic.status = { indexed: 12, pending: 3, failed: 0 };
  const statusCalls = () => native.named('semantic_request', 'status').length;
  await page.click('#semantic-search');
  await page.waitForSelector('#semantic-dialog[open]');
  await until(page, () => document.querySelector('.semantic-status').textContent === '12 Mails indexiert · 3 warten');
  assert.deepEqual(native.named('semantic_request', 'status')[0].args, { accountId: accountIdFor('anna@quill.test'), operation: 'status', payload: {} });
  await page.clock.runFor(4999);
  assert.equal(statusCalls(), 1);
  ai.semantic.status = { indexed: 15, pending: 0, failed: 2, error: 'Ridgenote ist gerade nicht erreichbar.' };
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.semantic-status').textContent === '15 Mails indexiert · 0 warten · 2 nicht lesbar');
  assert.equal(await page.textContent('.semantic-error'), 'Ridgenote ist gerade nicht erreichbar.');
  await page.clock.runFor(20000);
  assert.equal(statusCalls(), 2, 'nothing waits: no further poll');

  ai.semantic.status = { indexed: 15, pending: 4 };
  await page.click('[data-semantic-close]');
  await page.click('#semantic-search');
  await until(page, () => document.querySelector('.semantic-status').textContent === '15 Mails indexiert · 4 warten');
  assert.equal(await page.textContent('.semantic-error'), '', 'a new dialog starts without the old error');
  await page.click('[data-semantic-close]');
  await page.clock.runFor(20000);
  assert.equal(statusCalls(), 3, 'closing stopped the poll');

  native.profile.data.ai_disabled = true;
  await page.click('#semantic-search');
  await until(page, () => document.querySelector('.semantic-status').textContent === 'Semantische Suche ist ausgeschaltet oder Ridgenote fehlt.');
  await assertClean(opened);
});

test('the semantic dialog in the unified view: a mailbox per account, late answers of the other dropped, hits opened in their account, and the loaded mails of the chosen mailbox queued', async () => {
  const accounts = [
    { email: 'anna@quill.test', name: 'Anna Berg' },
    { email: 'bert@quill.test', name: 'Bert Kurz' },
  ];
  const rows = [
    { subject: 'Alpha', account: 'anna@quill.test', from: { name: 'Eva', address: 'eva@quill.test' }, date: new Date(Date.now() - 60000).toISOString(), body: 'Eins' },
    { subject: 'Beta', account: 'bert@quill.test', from: { name: 'Olaf', address: 'olaf@quill.test' }, date: new Date(Date.now() - 120000).toISOString(), body: 'Termin am Montag verschoben' },
    { subject: 'Gamma', account: 'bert@quill.test', from: { name: 'Ida', address: 'ida@quill.test' }, date: new Date(Date.now() - 180000).toISOString(), body: 'Drei' },
  ];
  const opened = await openAssistant({ configured: true, ridgeNote: true }, { accounts, rows });
  const { page, native, ai } = opened;
  const [anna, bert] = ['anna@quill.test', 'bert@quill.test'].map((email) => native.accountList().accounts.find((account) => account.email === email).id);
  await page.selectOption('#account-switch', 'all');
  await page.waitForSelector('.message-link:has-text("Gamma")');
  ai.semantic.status = (accountId) => ({ indexed: accountId === anna ? 5 : 7, pending: 0 });

  const late = native.hold((name, args) => name === 'semantic_request' && args.operation === 'status' && args.accountId === anna, 'answer');
  await page.click('#semantic-search');
  await late.arrived;
  assert.deepEqual(
    await page.$$eval('#semantic-account option', (options) => options.map((option) => [option.value, option.textContent])),
    [
      [anna, 'anna@quill.test'],
      [bert, 'bert@quill.test'],
    ].sort(),
  );
  assert.equal(await page.inputValue('#semantic-account'), anna, 'the active account first');
  await page.selectOption('#semantic-account', bert);
  await until(page, () => document.querySelector('.semantic-status').textContent === '7 Mails indexiert · 0 warten');
  late.release();
  await until(page, (count) => window.__hostAnswered.filter((name) => name === 'semantic_request').length === count, 2);
  assert.equal(await page.textContent('.semantic-status'), '7 Mails indexiert · 0 warten', "anna's late answer is dropped");

  await page.click('.semantic-form [type=submit]');
  assert.equal(await page.textContent('.semantic-error'), 'Bitte fülle das Feld „Wonach suchst du?“ aus.');
  assert.equal(native.named('semantic_request', 'search').length, 0);
  ai.semantic.hits = [];
  await page.fill('.semantic-form [name=query]', 'Termin verschoben');
  await page.click('.semantic-form [type=submit]');
  await until(page, () => document.querySelector('.semantic-results').textContent === 'Keine passenden Mails im Index gefunden.');
  const beta = rows[1].id;
  ai.semantic.hits = [
    { id: beta, messageId: '<b@quill.test>', folder: 'INBOX', subject: 'Beta', summary: '', score: 0.91 },
    { id: rows[2].id, messageId: '<c@quill.test>', folder: 'INBOX', subject: '', summary: '<i>Zusammenfassung</i>', score: 0.4 },
  ];
  await page.click('.semantic-form [type=submit]');
  await page.waitForSelector('.semantic-hit');
  assert.deepEqual(await page.$$eval('.semantic-hit', (hits) => hits.map((hit) => [hit.querySelector('strong').textContent, hit.querySelector('span').textContent, hit.querySelectorAll('i').length])), [
    ['Beta', 'INBOX', 0],
    ['(Ohne Betreff)', '<i>Zusammenfassung</i>', 0],
  ]);
  assert.deepEqual(native.named('semantic_request', 'search').at(-1).args, { accountId: bert, operation: 'search', payload: { query: 'Termin verschoben' } });

  // Queued: the loaded rows of bert only, by their own ids, after "models".
  ai.semantic.modelsError = 'Bitte Ridgenote für die optionale semantische Suche einrichten.';
  await page.click('.semantic-index summary');
  await page.click('#semantic-enqueue');
  await until(page, () => document.querySelector('.semantic-error').textContent !== '');
  assert.equal(await page.textContent('.semantic-error'), 'Suchindex konnte nicht gestartet werden: Bitte Ridgenote für die optionale semantische Suche einrichten.');
  assert.equal(native.named('semantic_request', 'enqueue').length, 0);
  ai.semantic.modelsError = null;
  const statusBefore = native.named('semantic_request', 'status').length;
  const asked = native.named('semantic_request').length;
  await page.click('#semantic-enqueue');
  await until(page, (count) => window.__hostCalls.filter((name) => name === 'semantic_request').length >= count, asked + 3);
  await until(page, () => window.__hostCalls.length === window.__hostAnswered.length);
  const sequence = native.named('semantic_request').slice(-3).map((call) => call.args.operation);
  assert.deepEqual(sequence, ['models', 'enqueue', 'status']);
  assert.deepEqual(ai.semantic.enqueued, [{ accountId: bert, folder: 'INBOX', ids: [rows[1].id, rows[2].id] }]);
  assert.equal(native.named('semantic_request', 'status').length, statusBefore + 1);

  await page.click('.semantic-hit:has-text("Beta")');
  await page.waitForFunction(() => document.querySelector('.reader-title')?.textContent.startsWith('Beta'));
  assert.equal(await page.evaluate(() => document.getElementById('semantic-dialog').open), false);
  assert.equal(await page.inputValue('#account-switch'), bert, 'the hit opened in its own mailbox');
  await assertClean(opened);
});

test('queueing 150 loaded mails of two folders sends "models" first, then the first 100 in one request per folder, then asks for the status', async () => {
  const opened = await openAssistant({ configured: true, ridgeNote: true });
  const { page, native, ai } = opened;
  const accountId = accountIdFor('anna@quill.test');
  // The loaded rows as the mail screens hand them over: 60 of the inbox, then 90 of the archive.
  await page.evaluate(async (id) => {
    const { openSemanticSearch } = await import('/semantic-search.js');
    const rows = Array.from({ length: 150 }, (_, index) => ({ id: `9:${index + 1}`, folder: index < 60 ? 'INBOX' : 'Archive' }));
    openSemanticSearch({ demo: false, unified: false, account: { id, email: 'anna@quill.test' } }, rows, 'INBOX', () => {});
  }, accountId);
  await until(page, () => document.querySelector('.semantic-status').textContent === '0 Mails indexiert · 0 warten');
  const asked = native.named('semantic_request').length;
  await page.click('.semantic-index summary');
  await page.click('#semantic-enqueue');
  await until(page, (count) => window.__hostAnswered.filter((name) => name === 'semantic_request').length === count, asked + 4);
  assert.deepEqual(
    native.named('semantic_request').slice(asked).map((call) => [call.args.operation, call.args.payload.folder, call.args.payload.ids?.length]),
    [
      ['models', undefined, undefined],
      ['enqueue', 'INBOX', 60],
      ['enqueue', 'Archive', 40],
      ['status', undefined, undefined],
    ],
  );
  assert.deepEqual(ai.semantic.enqueued.map((entry) => [entry.ids[0], entry.ids.at(-1)]), [
    ['9:1', '9:60'],
    ['9:61', '9:100'],
  ]);
  await assertClean(opened);
});

test('the page\'s rules: examples, index groups of at most 100 per folder, the status line and the demo texts', async () => {
  const opened = await openPage(browser, server);
  const { page } = opened;
  await page.waitForSelector('.message-row');
  const results = await page.evaluate(async () => {
    const { splitExamples, demoText } = await import('/assistant.js');
    const { enqueueGroups, statusText } = await import('/semantic-search.js');
    const rows = Array.from({ length: 150 }, (_, index) => ({ id: `7:${index + 1}`, folder: index < 60 ? 'INBOX' : 'Archiv' }));
    const unified = [
      { id: 'u1', sourceId: '7:1', accountId: 'a', folder: 'INBOX' },
      { id: 'u2', sourceId: '8:1', accountId: 'b', folder: 'INBOX' },
      { id: 'u3', sourceId: '7:2', accountId: 'a' },
    ];
    return {
      examples: [splitExamples('A\n  ---  \nB\n---'), splitExamples('   \n\t\n'), splitExamples('Eins --- zwei\n---\n\nDrei\n\n')],
      groups: enqueueGroups(rows, { folder: 'INBOX' }).map((group) => [group.folder, group.ids.length, group.ids[0], group.ids.at(-1)]),
      unified: enqueueGroups(unified, { unified: true, accountId: 'a', folder: 'Sent' }),
      status: [
        statusText({ enabled: true, indexed: 12, pending: 3, failed: 0 }),
        statusText({ enabled: true, indexed: 1, pending: 0, failed: 4 }),
        statusText({ enabled: false, indexed: 9, pending: 0 }),
      ],
      summary: demoText('summary', { subject: 'Abschlag', body: 'kurz\n   Ihr Abschlag steigt ab April um zwölf Euro.   \nZweite Zeile mit genug Zeichen für die Demo.\nDritte Zeile, die nicht mehr kommt, weil zwei reichen.' }),
      reply: demoText('reply', { from: { name: 'Lena Sommer', address: 'lena@example.org' } }).split('\n')[0],
      revise: demoText('revise', {}, 'Mein Entwurf', 'Kürzer'),
    };
  });
  assert.deepEqual(results.examples, [['A', 'B'], [], ['Eins --- zwei', 'Drei']]);
  assert.deepEqual(results.groups, [
    ['INBOX', 60, '7:1', '7:60'],
    ['Archiv', 40, '7:61', '7:100'],
  ]);
  assert.deepEqual(results.unified, [
    { folder: 'INBOX', ids: ['7:1'] },
    { folder: 'Sent', ids: ['7:2'] },
  ]);
  assert.deepEqual(results.status, ['12 Mails indexiert · 3 warten', '1 Mails indexiert · 0 warten · 4 nicht lesbar', 'Semantische Suche ist ausgeschaltet oder Ridgenote fehlt.']);
  assert.equal(
    results.summary,
    'KI-Demo – Beispielzusammenfassung\n\n• Abschlag\n• Ihr Abschlag steigt ab April um zwölf Euro.\n• Zweite Zeile mit genug Zeichen für die Demo.\n\nIn der installierten App erstellt das konfigurierte Modell die Zusammenfassung.',
  );
  assert.equal(results.reply, 'Hallo Lena,');
  assert.equal(results.revise, 'Mein Entwurf\n\n[KI-Demo: Änderungswunsch „Kürzer“ erhalten. Die echte Überarbeitung ist in der installierten App mit API-Schlüssel verfügbar.]');
  await assertClean(opened);
});

test('the browser preview: a marked demo summary and suggestion, the settings without saving, and the microphone\'s hint without speech recognition', async () => {
  const callsBefore = server.calls.length;
  const opened = await openPage(browser, server, {
    before: (page) =>
      page.addInitScript(() => {
        delete window.SpeechRecognition;
        delete window.webkitSpeechRecognition;
      }),
  });
  const { page } = opened;
  await page.waitForSelector('.message-row');
  await page.click('.message-link >> nth=0');
  await page.waitForSelector('.reader-card #summarize');
  await page.click('#summarize');
  await page.waitForSelector('.ai-summary');
  assert.match(await page.textContent('.ai-summary .ai-output'), /^KI-Demo – Beispielzusammenfassung/);

  await page.click('.reader-actions [data-action="reply"]');
  await page.waitForSelector('#composer[open] #ai-reply');
  await page.click('#ai-reply');
  await page.waitForSelector('#ai-draft-preview:not([hidden])');
  assert.equal(await page.getAttribute('#composer .reply-suggestion', 'aria-label'), 'KI-Vorschlag · Demo');
  assert.match(await page.textContent('#ai-draft-preview'), /KI-Demo: Dies ist ein Beispielvorschlag/);
  await page.click('#dictate');
  await toastIs(page, 'Nutze die Mikrofontaste deiner Bildschirmtastatur.', false);
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('composer').open);

  await openAssistantSettings(page);
  assert.equal(await page.isDisabled('#ai-dialog [type=submit]'), true);
  assert.equal(await page.locator('#ai-managed').count(), 0);
  assert.match(await page.textContent('#ai-dialog'), /Die Browser-Vorschau enthält eine gekennzeichnete KI-Demo\./);
  assert.equal(server.calls.length, callsBefore, 'the preview sends no command');
  await assertClean(opened);
});
