// The cloud account on the fake command side: the account dialog and the sign-in form of the
// welcome screen, the background synchronisation with its status line, the security and
// recovery dialogs and the team dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean } from './support/browser.mjs';
import { accountIdFor } from './support/fake-native.mjs';
import { openMailbox, quiet, settle, until, toastIs } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const cloudEmail = 'ina@quill.test';
const cloudBase = 'https://konto.quill.test';

const signedIn = (native) => {
  native.cloud = { email: cloudEmail, baseUrl: cloudBase };
  native.sync = () => {};
};

// Every text the toast showed, in order, the same text twice counting twice.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push([toast.textContent, toast.classList.contains('error')])).observe(toast, { childList: true });
  });
}
const toasts = (page) => page.evaluate(() => window.__toasts);

const countLoads = (page) => {
  const seen = { loads: 0 };
  page.on('load', () => (seen.loads += 1));
  return seen;
};

const buttonsEnabled = (page, selector) => page.$$eval(`${selector} button`, (buttons) => buttons.every((button) => !button.disabled));

async function openAccountDialog(page) {
  await page.click('#cloud-account');
  await page.waitForSelector('#cloud-dialog[open] form');
}

test('the welcome screen holds the sign-in form: the page checks the code, the wrong password is explained, a sign-in reloads', async () => {
  const opened = await openMailbox(browser, server, { rows: [], accounts: [] });
  const { page, native } = opened;
  await page.waitForSelector('#login-container:not([hidden]) form');
  const container = '#login-container';
  assert.equal(await page.inputValue(`${container} [name=url]`), 'https://cloud.quillmarch.app');
  assert.equal(await page.$(`${container} [data-cloud-close]`), null, 'no close button in the welcome card');
  assert.equal(await page.textContent(`${container} h2`), 'Dein Quillmarch-Konto');

  await page.fill(`${container} [name=url]`, cloudBase);
  await page.fill(`${container} [name=email]`, cloudEmail);
  await page.fill(`${container} [name=password]`, 'falsches-passwort');
  await page.fill(`${container} [name=otp]`, '12345');
  await page.click(`${container} [type=submit]`);
  assert.equal(await page.textContent(`${container} .cloud-error`), 'Bitte prüfe die Angabe bei „Authenticator-Code (falls eingerichtet)“.');
  assert.equal(native.named('cloud_login').length, 0, 'a five-digit code never leaves the page');

  let release;
  native.overrides.set('cloud_login', async () => {
    await new Promise((resolve) => (release = resolve));
    throw 'Das Passwort stimmt nicht.';
  });
  await page.fill(`${container} [name=otp]`, '');
  await page.click(`${container} [type=submit]`);
  await settle(() => release !== undefined);
  assert.equal(await page.$$eval(`${container} button`, (buttons) => buttons.every((button) => button.disabled)), true, 'all buttons wait');
  release();
  await until(page, () => document.querySelector('#login-container .cloud-error').textContent !== '');
  assert.equal(
    await page.textContent(`${container} .cloud-error`),
    'E-Mail-Adresse oder Quillmarch-Passwort stimmt nicht. Das Passwort deines Mailpostfachs ist ein anderes.',
  );
  assert.equal(await buttonsEnabled(page, container), true);
  assert.deepEqual(native.named('cloud_login')[0].args, { url: cloudBase, email: cloudEmail, password: 'falsches-passwort', register: false, otp: '' });

  // Registration goes the same way with `register`; success reloads the whole page.
  const seen = countLoads(page);
  native.overrides.set('cloud_login', () => {
    signedIn(native);
    return { connected: true, changed: true, account: null };
  });
  await page.fill(`${container} [name=password]`, 'ein-langes-kontopasswort');
  await page.fill(`${container} [name=otp]`, '123456');
  await page.click(`${container} [data-cloud-register]`);
  await settle(() => seen.loads === 1);
  assert.deepEqual(native.named('cloud_login')[1].args, { url: cloudBase, email: cloudEmail, password: 'ein-langes-kontopasswort', register: true, otp: '123456' });
  // After the reload the card shows the signed-in form.
  await page.waitForSelector('#login-container [data-cloud-logout]');
  assert.equal(await page.textContent('#login-container [data-cloud-email]'), cloudEmail);
  await assertClean(opened);
});

test('the signed-in dialog: the four directions end with the toast and no reload, a failure stays in the form, server change and sign-out', async () => {
  const opened = await openMailbox(browser, server, { setup: ({ native }) => signedIn(native) });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const seen = countLoads(page);
  await openAccountDialog(page);
  assert.equal(await page.textContent('#cloud-dialog [data-cloud-email]'), cloudEmail);
  assert.equal(await page.textContent('#cloud-dialog [data-cloud-server-address]'), cloudBase);
  assert.equal(await page.getAttribute('#cloud-dialog', 'aria-labelledby'), 'cloud-title');
  assert.equal(await page.textContent('#cloud-title'), 'Dein Quillmarch-Konto');

  const directions = [
    ['Jetzt synchronisieren', 'auto'],
    ['Postfächer & Kalender ergänzen', 'connections'],
    ['Serverstand laden', 'download'],
    ['Gerätestand hochladen', 'upload'],
  ];
  for (const [label, direction] of directions) {
    if (!(await page.$('#cloud-dialog[open]'))) await openAccountDialog(page);
    const before = native.named('cloud_sync').length;
    await page.click(`#cloud-dialog button:text-is("${label}")`);
    await toastIs(page, 'Profil abgeglichen.');
    await until(page, () => !document.getElementById('cloud-dialog').open);
    const calls = native.named('cloud_sync').slice(before);
    assert.deepEqual(calls.map((call) => call.args), [{ direction }], label);
  }
  assert.equal(seen.loads, 0, 'a synchronisation does not reload');

  native.overrides.set('cloud_sync', () => {
    throw 'Lokale Daten und Serverprofil wurden gleichzeitig geändert.';
  });
  await openAccountDialog(page);
  await page.click('#cloud-dialog [data-direction=download]');
  await until(page, () => document.getElementById('cloud-error').textContent !== '');
  assert.equal(await page.textContent('#cloud-error'), 'Lokale Daten und Serverprofil wurden gleichzeitig geändert.');
  assert.equal(await page.isVisible('#cloud-dialog'), true);
  assert.equal(await buttonsEnabled(page, '#cloud-dialog'), true);

  await page.click('#cloud-dialog [data-cloud-change-server]');
  await page.waitForSelector('#cloud-dialog [data-cloud-back]');
  assert.match(await page.textContent('#cloud-dialog form'), /Neuen Server eintragen und dort anmelden\./);
  assert.equal(await page.inputValue('#cloud-dialog [name=email]'), cloudEmail);
  await page.click('#cloud-dialog [data-cloud-back]');
  await page.waitForSelector('#cloud-dialog [data-cloud-logout]');

  native.overrides.set('cloud_logout', () => {
    native.cloud = null;
    return { loggedOut: true };
  });
  await page.click('#cloud-dialog [data-cloud-logout]');
  await settle(() => seen.loads === 1);
  assert.equal(native.named('cloud_logout').length, 1);
  await assertClean(opened);
});

test('background synchronisation: one catch-up for a burst of changes, no tick under a dialog, a failure toasted once', async () => {
  const opened = await openMailbox(browser, server, { pausedClock: true, setup: ({ native }) => signedIn(native) });
  const { page, native } = opened;
  await recordToasts(page);
  // The synchronisation starts after the first frame.
  await page.clock.runFor(100);
  await until(page, () => /^Mit ina@quill\.test abgeglichen · \d\d:\d\d$/.test(document.getElementById('cloud-sync-status')?.textContent ?? ''));
  assert.equal(native.named('cloud_sync').length, 1, 'at once after the start');
  assert.equal(await page.evaluate(() => document.getElementById('cloud-sync-status').previousElementSibling.id), 'cloud-account');

  // Two changes while one synchronisation runs: exactly one more after it.
  const held = native.hold((name) => name === 'cloud_sync');
  await page.evaluate(() => window.dispatchEvent(new Event('profile-changed')));
  await held.arrived;
  assert.equal(await page.textContent('#cloud-sync-status'), 'Profil wird abgeglichen …');
  await page.evaluate(() => {
    window.dispatchEvent(new Event('profile-changed'));
    window.dispatchEvent(new Event('profile-changed'));
  });
  await page.clock.runFor(30000);
  held.release();
  await settle(async () => native.named('cloud_sync').length === 3 && (await quiet(page)));
  await page.clock.runFor(1000);
  await settle(() => quiet(page));
  assert.equal(native.named('cloud_sync').length, 3, 'the change during the run gives one catch-up, the tick under it none');

  // A tick while a dialog is open does nothing; a change still synchronises.
  await page.click('#settings');
  await page.waitForSelector('#settings-dialog[open]');
  await page.clock.runFor(30000);
  await settle(() => quiet(page));
  assert.equal(native.named('cloud_sync').length, 3);
  await page.evaluate(() => window.dispatchEvent(new Event('profile-changed')));
  await settle(async () => native.named('cloud_sync').length === 4 && (await quiet(page)));
  await page.keyboard.press('Escape');
  await until(page, () => document.querySelector('dialog[open]') === null);

  // The same failure twice: the line each time, the toast once; another failure toasts again.
  let sentence = 'Das Konto ist gerade nicht erreichbar.';
  native.overrides.set('cloud_sync', () => {
    throw sentence;
  });
  for (let round = 0; round < 2; round += 1) {
    const before = native.named('cloud_sync').length;
    await page.evaluate(() => window.dispatchEvent(new Event('profile-changed')));
    await settle(async () => native.named('cloud_sync').length === before + 1 && (await quiet(page)));
    await until(page, () => document.getElementById('cloud-sync-status').classList.contains('has-error'));
    assert.equal(await page.textContent('#cloud-sync-status'), `Abgleich ausstehend: ${sentence}`);
  }
  sentence = 'Bitte zuerst am Quillmarch-Konto anmelden.';
  await page.clock.runFor(30000);
  await until(page, (text) => document.getElementById('cloud-sync-status').textContent === `Abgleich ausstehend: ${text}`, sentence);
  const failures = (await toasts(page)).filter(([text]) => text.startsWith('Synchronisierung: '));
  assert.deepEqual(failures, [
    ['Synchronisierung: Das Konto ist gerade nicht erreichbar.', true],
    ['Synchronisierung: Bitte zuerst am Quillmarch-Konto anmelden.', true],
  ]);

  // Success clears the remembered failure and the error style; the line opens the dialog.
  native.overrides.delete('cloud_sync');
  await page.clock.runFor(30000);
  await until(page, () => !document.getElementById('cloud-sync-status').classList.contains('has-error'));
  await page.click('#cloud-sync-status');
  await page.waitForSelector('#cloud-dialog[open] [data-cloud-logout]');
  await assertClean(opened);
});

test('signed out, the status line says so and nothing is synchronised', async () => {
  const opened = await openMailbox(browser, server, { pausedClock: true });
  const { page, native } = opened;
  await page.clock.runFor(100);
  await until(page, () => document.getElementById('cloud-sync-status')?.textContent === 'Nur auf diesem Gerät · Für den Abgleich bei Quillmarch anmelden');
  await page.clock.runFor(30000);
  await settle(() => quiet(page));
  assert.equal(native.named('cloud_sync').length, 0);
  assert.equal(native.named('cloud_status').length >= 2, true, 'every tick reads the status');
  await assertClean(opened);
});

// The security answers of a server with two-factor sign-in on or off.
function securityServer(native, { totpEnabled }) {
  const answers = [];
  native.overrides.set('cloud_security', ({ payload }) => {
    answers.push(payload);
    switch (payload.operation) {
      case 'status':
        return {
          totpEnabled,
          recoveryEnabled: false,
          sessions: [
            { id: 's1', device: 'Desktop-App', current: true, lastActive: 1798000000 },
            { id: 's2', device: 'Android-App', current: false, lastActive: 1797900000 },
          ],
        };
      case 'recovery_create':
        return { recoveryKey: 'WIEDER-1234-5678' };
      case 'totp_begin':
        return { secret: 'JBSWY3DPEHPK3PXP' };
      case 'totp_confirm':
        totpEnabled = true;
        return { totpEnabled: true };
      case 'revoke':
        // Nothing left to sign out still counts as done.
        return { revoked: payload.sessionId === 'others' ? 0 : 1 };
      case 'password':
        return { loggedOut: true };
      default:
        throw 'Unbekannte Aktion.';
    }
  });
  return answers;
}

async function openSecurityDialog(page) {
  await openAccountDialog(page);
  await page.click('#cloud-dialog [data-cloud-security]');
  await page.waitForSelector('dialog.security-dialog[open] [data-operation=password]');
  assert.equal(await page.$('#cloud-dialog[open]'), null, 'the account dialog closed');
}

const security = 'dialog.security-dialog[open]';
const securityError = () => document.querySelector('dialog.security-dialog .form-error').textContent;

test('security with two-factor sign-in on: every action but the device sign-outs waits for a six-digit code', async () => {
  let answers;
  const opened = await openMailbox(browser, server, {
    setup: ({ native }) => {
      signedIn(native);
      answers = securityServer(native, { totpEnabled: true });
    },
  });
  const { page } = opened;
  await settle(() => quiet(page));
  await openSecurityDialog(page);
  assert.match(await page.textContent(security), /Authenticator ist aktiv\./);
  assert.equal(await page.$(`${security} label:text-is("Authenticator-Code (bei der Einrichtung)")`), null);
  assert.match(await page.textContent(`${security} .security-devices`), /Desktop-App · dieses Gerät/);
  assert.match(await page.textContent(`${security} .security-devices`), /Letzte Aktivität: \d\d\.\d\d\.\d{4}, \d\d:\d\d/);

  await page.fill(`${security} [name=password]`, 'mein-kontopasswort');
  for (const operation of ['recovery_create', 'totp_disable', 'password']) {
    await page.fill(`${security} [name=otp]`, '');
    await page.click(`${security} [data-operation=${operation}]`);
    assert.equal(await page.evaluate(securityError), 'Bitte fülle das Feld „Authenticator-Code“ aus.', operation);
    await page.fill(`${security} [name=otp]`, '12a456');
    await page.click(`${security} [data-operation=${operation}]`);
    assert.equal(await page.evaluate(securityError), 'Bitte prüfe die Angabe bei „Authenticator-Code“.', operation);
  }
  assert.deepEqual(answers.map((payload) => payload.operation), ['status']);

  await page.fill(`${security} [name=otp]`, '246810');
  await page.click(`${security} [data-operation=recovery_create]`);
  await page.waitForSelector(`${security} .security-result input`);
  assert.deepEqual(answers.at(-1), { operation: 'recovery_create', password: 'mein-kontopasswort', newPassword: '', otp: '246810' });
  assert.equal(await page.inputValue(`${security} .security-result input`), 'WIEDER-1234-5678');
  assert.equal(await page.$eval(`${security} .security-result input`, (input) => input.readOnly), true);
  assert.match(await page.textContent(`${security} .security-result`), /Er wird nur jetzt angezeigt\./);

  // The device sign-outs need neither the password nor the code.
  await page.fill(`${security} [name=password]`, '');
  await page.fill(`${security} [name=otp]`, '');
  await page.click(`${security} [data-revoke=s2]`);
  await toastIs(opened.page, 'Kontoeinstellungen gespeichert.');
  // The toast comes with the sign-out's answer; the dialog's new status request may come later.
  await settle(() => answers.at(-1).operation === 'status');
  assert.deepEqual(answers.at(-2), { operation: 'revoke', sessionId: 's2' });
  assert.equal(answers.at(-1).operation, 'status', 'the dialog opens anew');
  await page.waitForSelector(`${security} [data-revoke=others]`);
  await until(page, () => document.querySelectorAll('dialog.security-dialog').length === 1, undefined, 'the old dialog left the page');
  await page.click(`${security} [data-revoke=others]`);
  await settle(() => answers.filter((payload) => payload.operation === 'revoke').length === 2);
  assert.deepEqual(answers.filter((payload) => payload.operation === 'revoke').at(-1), { operation: 'revoke', sessionId: 'others' });
  await settle(() => answers.at(-1).operation === 'status');
  await toastIs(page, 'Kontoeinstellungen gespeichert.');
  await assertClean(opened);
});

test('security: the new password is checked in the page, the set-up key is shown once, a password change signs out', async () => {
  let answers;
  const opened = await openMailbox(browser, server, {
    setup: ({ native }) => {
      signedIn(native);
      answers = securityServer(native, { totpEnabled: false });
    },
  });
  const { page } = opened;
  await settle(() => quiet(page));
  await openSecurityDialog(page);
  assert.equal(await page.isVisible(`${security} label:has-text("Authenticator-Code (bei der Einrichtung)")`), true);
  assert.equal(await page.isHidden(`${security} [data-operation=totp_confirm]`), true);

  await page.click(`${security} [data-operation=totp_begin]`);
  assert.equal(await page.evaluate(securityError), 'Bitte fülle das Feld „Aktuelles Kontopasswort“ aus.');
  await page.fill(`${security} [name=password]`, 'mein-kontopasswort');
  const refused = 'Bitte ein neues Passwort mit mindestens 12 Zeichen zweimal gleich eingeben.';
  for (const [first, second] of [
    ['elf-Zeichen', 'elf-Zeichen'],
    ['zwölf-Zeichen', 'zwölf-zeichen'],
  ]) {
    await page.fill(`${security} [name=newPassword]`, first);
    await page.fill(`${security} [name=newPasswordRepeat]`, second);
    await page.click(`${security} [data-operation=password]`);
    assert.equal(await page.evaluate(securityError), refused, first);
  }
  assert.deepEqual(answers.map((payload) => payload.operation), ['status'], 'nothing reached the bridge');

  await page.fill(`${security} [name=newPassword]`, '');
  await page.fill(`${security} [name=newPasswordRepeat]`, '');
  await page.click(`${security} [data-operation=totp_begin]`);
  await page.waitForSelector(`${security} .security-result input`);
  assert.equal(await page.inputValue(`${security} .security-result input`), 'JBSWY3DPEHPK3PXP');
  assert.equal(await page.isVisible(`${security} [data-operation=totp_confirm]`), true);
  await page.fill(`${security} [name=otp]`, '135790');
  await page.click(`${security} [data-operation=totp_confirm]`);
  await toastIs(page, 'Kontoeinstellungen gespeichert.');
  await page.waitForSelector(`${security} [data-operation=totp_disable]`);
  assert.equal(await page.$(`${security} .security-result input`), null, 'the key is gone with the old dialog');

  const seen = countLoads(page);
  await page.fill(`${security} [name=password]`, 'mein-kontopasswort');
  await page.fill(`${security} [name=otp]`, '135790');
  await page.fill(`${security} [name=newPassword]`, 'ein-neues-kontopasswort');
  await page.fill(`${security} [name=newPasswordRepeat]`, 'ein-neues-kontopasswort');
  await page.click(`${security} [data-operation=password]`);
  await settle(() => seen.loads === 1);
  assert.deepEqual(answers.at(-1), { operation: 'password', password: 'mein-kontopasswort', newPassword: 'ein-neues-kontopasswort', otp: '135790' });
  await assertClean(opened);
});

test('a failed status leaves the security dialog empty with the sentence; recovery refuses different passwords in the page', async () => {
  const opened = await openMailbox(browser, server, { setup: ({ native }) => signedIn(native) });
  const { page, native } = opened;
  await settle(() => quiet(page));
  native.overrides.set('cloud_security', () => {
    throw 'Bitte zuerst am Quillmarch-Konto anmelden.';
  });
  await openAccountDialog(page);
  await page.click('#cloud-dialog [data-cloud-security]');
  await until(page, () => document.querySelector('dialog.security-dialog .form-error')?.textContent === 'Bitte zuerst am Quillmarch-Konto anmelden.');
  assert.equal(await page.$eval('dialog.security-dialog .security-content', (content) => content.children.length), 0);
  await page.click('dialog.security-dialog [data-security-close]');
  await until(page, () => document.querySelector('dialog.security-dialog') === null, undefined, 'closed dialogs leave the page');

  // "Passwort vergessen?" from the change of server, with the typed address.
  await openAccountDialog(page);
  await page.click('#cloud-dialog [data-cloud-change-server]');
  await page.waitForSelector('#cloud-dialog [data-cloud-forgot]');
  await page.fill('#cloud-dialog [name=url]', 'https://neu.quill.test');
  await page.click('#cloud-dialog [data-cloud-forgot]');
  const recovery = 'dialog.security-dialog[open]';
  await page.waitForSelector(`${recovery} [name=recoveryKey]`);
  assert.equal(await page.inputValue(`${recovery} [name=email]`), cloudEmail);
  await page.fill(`${recovery} [name=recoveryKey]`, 'WIEDER-1234-5678');
  await page.fill(`${recovery} [name=newPassword]`, 'ein-neues-kontopasswort');
  await page.fill(`${recovery} [name=newPasswordRepeat]`, 'ein-anderes-kontopasswort');
  await page.click(`${recovery} [type=submit]`);
  assert.equal(await page.textContent(`${recovery} .form-error`), 'Die neuen Passwörter stimmen nicht überein.');
  assert.equal(native.named('cloud_recover').length, 0);

  native.overrides.set('cloud_recover', () => ({ recovered: true }));
  await page.fill(`${recovery} [name=newPasswordRepeat]`, 'ein-neues-kontopasswort');
  await page.click(`${recovery} [type=submit]`);
  await toastIs(page, 'Konto wiederhergestellt. Bitte mit dem neuen Passwort anmelden.');
  assert.deepEqual(native.named('cloud_recover')[0].args, {
    url: 'https://neu.quill.test',
    payload: { email: cloudEmail, recoveryKey: 'WIEDER-1234-5678', newPassword: 'ein-neues-kontopasswort' },
  });
  await assertClean(opened);
});

// A team endpoint with one own share and its members.
function teamServer(native) {
  const state = {
    shares: [{ id: 'team:buero', name: 'Büro', email: 'anna@quill.test', role: 'owner', shared: true }],
    members: [{ email: 'ben@quill.test', role: 'read' }],
    seen: [],
  };
  native.overrides.set('cloud_team', ({ payload }) => {
    state.seen.push(payload);
    switch (payload.operation) {
      case 'list':
        return structuredClone(state.shares);
      case 'members':
        return { members: structuredClone(state.members) };
      case 'revoke':
        state.members = state.members.filter((member) => member.email !== payload.email);
        return { revoked: true };
      case 'grant':
        state.members.push({ email: payload.email, role: payload.role });
        return { granted: true };
      case 'delete':
        state.shares = state.shares.filter((share) => share.id !== payload.id);
        return { deleted: true };
      case 'create':
        state.shares.push({ id: 'team:neu', name: payload.name, email: 'anna@quill.test', role: 'owner', shared: true });
        return { id: 'team:neu' };
      default:
        throw 'Unbekannte Team-Aktion.';
    }
  });
  return state;
}

test('the team dialog: ending a share only after the confirm, removing a member without one, granting, offering an own mailbox', async () => {
  let team;
  const opened = await openMailbox(browser, server, {
    setup: ({ native }) => {
      signedIn(native);
      team = teamServer(native);
    },
  });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const questions = [];
  let answer = false;
  page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    if (answer) dialog.accept();
    else dialog.dismiss();
  });
  await page.evaluate(() => {
    window.__teamChanged = 0;
    window.addEventListener('team-changed', () => (window.__teamChanged += 1));
  });
  await openAccountDialog(page);
  await page.click('#cloud-dialog [data-cloud-team]');
  const dialog = 'dialog.security-dialog[open]';
  await page.waitForSelector(`${dialog} .team-entry`);
  assert.equal(await page.textContent(`${dialog} .team-entry .field-hint`), 'anna@quill.test · Eigentümer');
  assert.deepEqual(await page.$$eval(`${dialog} [name=accountId] option`, (options) => options.map((option) => option.textContent)), ['anna@quill.test']);

  await page.click(`${dialog} button:text-is("Mitglieder verwalten")`);
  await page.waitForSelector(`${dialog} .team-members`);
  assert.equal(await page.textContent(`${dialog} .team-member span`), 'ben@quill.test · Nur Lesen');
  await page.click(`${dialog} .team-member button:text-is("Entfernen")`);
  await until(page, () => window.__teamChanged === 1);
  assert.deepEqual(team.seen.filter((payload) => payload.operation === 'revoke'), [{ operation: 'revoke', id: 'team:buero', email: 'ben@quill.test' }]);
  assert.deepEqual(questions, [], 'removing a member asks nothing');
  assert.equal(await page.$(`${dialog} .team-members`), null, 'the new rendering closes the member box');

  await page.click(`${dialog} button:text-is("Mitglieder verwalten")`);
  await page.waitForSelector(`${dialog} .team-members`);
  assert.equal(await page.textContent(`${dialog} .team-members .field-hint`), 'Noch keine Mitglieder.');
  await page.fill(`${dialog} .team-members [name=email]`, 'cem@quill.test');
  await page.selectOption(`${dialog} .team-members [name=role]`, 'write');
  await page.click(`${dialog} button:text-is("Zugriff speichern")`);
  await until(page, () => window.__teamChanged === 2);
  assert.deepEqual(team.seen.filter((payload) => payload.operation === 'grant'), [{ operation: 'grant', id: 'team:buero', email: 'cem@quill.test', role: 'write' }]);

  await page.click(`${dialog} button:text-is("Freigabe beenden")`);
  assert.deepEqual(questions, ['Freigabe für alle Mitglieder beenden? Die Nachrichten beim Mailanbieter bleiben erhalten.']);
  assert.equal(team.seen.some((payload) => payload.operation === 'delete'), false, 'declined: nothing sent');
  answer = true;
  await page.click(`${dialog} button:text-is("Freigabe beenden")`);
  await page.waitForSelector(`${dialog} .security-content p:text-is("Noch keine gemeinsamen Postfächer.")`);
  assert.deepEqual(team.seen.filter((payload) => payload.operation === 'delete'), [{ operation: 'delete', id: 'team:buero' }]);
  assert.equal(questions.length, 2);

  const before = native.calls.length;
  await page.fill(`${dialog} [name=name]`, 'Werkstatt');
  await page.click(`${dialog} button:text-is("Postfach bereitstellen")`);
  await toastIs(page, 'Gemeinsames Postfach angelegt.');
  await page.waitForSelector(`${dialog} .team-entry strong:text-is("Werkstatt")`);
  const order = native.calls.slice(before).map((call) => (call.name === 'cloud_team' ? call.args.payload.operation : call.name)).filter((name) => ['cloud_sync', 'create'].includes(name));
  assert.deepEqual(order, ['cloud_sync', 'create'], 'the profile goes to the server first');
  assert.deepEqual(team.seen.find((payload) => payload.operation === 'create'), { operation: 'create', accountId: accountIdFor('anna@quill.test'), name: 'Werkstatt' });
  assert.equal(await buttonsEnabled(page, dialog), true);
  await assertClean(opened);
});
