// The settings panels of the program: mail fetching, the app password, the start with the desktop
// session, the update panel with its automatic check, and the shared interface preferences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean } from './support/browser.mjs';
import { appPassword, openMailbox, quiet, settle, until, plainToastIs as toastIs } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

async function openGroup(page, group) {
  await page.click('#settings');
  await page.click(`[data-settings-group="${group}"]`);
}


test('the fetch panel: a record without sentCopy is ticked, "Nur manuell" saves 0 and tells the mail list', async () => {
  const opened = await openMailbox(browser, server, {
    setup: ({ native }) => {
      // As an older preferences file: no sentCopy member at all.
      native.overrides.set('app_request', (args, self) => {
        if (args.operation === 'preferences_load' && !self.preferences) return { pollSeconds: 300, backgroundEnabled: false, backgroundMinutes: 15, androidPush: false, badgeDays: 0 };
        return self.appRequest(args.operation, args.payload);
      });
    },
  });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'poll');
  await page.waitForSelector('#poll-settings');
  assert.equal(await page.inputValue('#poll-settings [name=pollSeconds]'), '300');
  assert.equal(await page.isChecked('#poll-settings [name=sentCopy]'), true, 'without sentCopy the box is on');
  assert.equal(await page.isChecked('#poll-settings [name=backgroundEnabled]'), false);
  assert.deepEqual(
    await page.$$eval('#poll-settings [name=pollSeconds] option', (options) => options.map((option) => `${option.value} ${option.textContent}`)),
    ['30 Alle 30 Sekunden', '60 Jede Minute', '300 Alle 5 Minuten', '900 Alle 15 Minuten', '1800 Alle 30 Minuten', '3600 Jede Stunde', '0 Nur manuell'],
  );

  await page.evaluate(() => {
    window.__changed = [];
    window.addEventListener('mail-preferences-changed', (event) => window.__changed.push(event.detail));
  });
  await page.selectOption('#poll-settings [name=pollSeconds]', { label: 'Nur manuell' });
  await page.click('text=Abrufeinstellungen speichern');
  await toastIs(page, 'Abrufeinstellungen gespeichert.');
  const saves = native.named('app_request', 'preferences_save');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args.payload.preferences, { pollSeconds: 0, backgroundEnabled: false, backgroundMinutes: 15, androidPush: false, badgeDays: 0, sentCopy: true });
  assert.equal(native.named('background_configure').length >= 1, true);
  assert.equal((await page.evaluate(() => window.__changed))[0].pollSeconds, 0);
  await until(page, () => document.getElementById('mail-refresh-text').textContent.startsWith('Nur manueller Abruf'));

  // sentCopy false shows the box off when the panel is built anew.
  native.preferences = { ...native.preferences, sentCopy: false };
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await openGroup(page, 'poll');
  await page.waitForSelector('#poll-settings');
  assert.equal(await page.isChecked('#poll-settings [name=sentCopy]'), false);
  await assertClean(opened);
});

test('a failed background_configure puts the previous record back and shows the failure', async () => {
  const opened = await openMailbox(browser, server, { preferences: { pollSeconds: 60, backgroundEnabled: false } });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'poll');
  await page.waitForSelector('#poll-settings');
  native.overrides.set('background_configure', () => {
    throw 'Der Geräteschlüssel konnte nicht gespeichert werden.';
  });
  await page.evaluate(() => {
    window.__changed = 0;
    window.addEventListener('mail-preferences-changed', () => (window.__changed += 1));
  });
  await page.check('#poll-settings [name=backgroundEnabled]');
  await page.selectOption('#poll-settings [name=pollSeconds]', '900');
  await page.click('text=Abrufeinstellungen speichern');
  await until(page, () => document.querySelector('#poll-settings .form-error').textContent === 'Der Geräteschlüssel konnte nicht gespeichert werden.');
  const saves = native.named('app_request', 'preferences_save').map((call) => call.args.payload.preferences);
  assert.equal(saves.length, 2);
  assert.equal(saves[0].pollSeconds, 900);
  assert.equal(saves[0].backgroundEnabled, true);
  assert.equal(saves[1].pollSeconds, 60, 'the previous record is saved again');
  assert.equal(saves[1].backgroundEnabled, false);
  assert.equal(native.loadPreferences().pollSeconds, 60);
  assert.equal(await page.inputValue('#poll-settings [name=pollSeconds]'), '60');
  assert.equal(await page.isChecked('#poll-settings [name=backgroundEnabled]'), false);
  assert.equal(await page.evaluate(() => window.__changed), 0);
  assert.equal(await page.isEnabled('text=Abrufeinstellungen speichern'), true);
  await assertClean(opened);
});

test('the app password: a mismatch stays in the page, a warning is an error notice, success resets the form', async () => {
  const opened = await openMailbox(browser, server, { preferences: { backgroundEnabled: true } });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'security');
  await page.waitForSelector('#password-settings');
  const fill = async (current, next, repeat) => {
    await page.fill('#password-settings [name=currentPassword]', current);
    await page.fill('#password-settings [name=newPassword]', next);
    await page.fill('#password-settings [name=repeat]', repeat);
    await page.click('#password-settings [type=submit]');
  };
  await fill(appPassword, 'Neues-Passwort-1', 'Neues-Passwort-2');
  assert.equal(await page.textContent('#password-settings .form-error'), 'Die neuen Passwörter stimmen nicht überein.');
  assert.equal(native.named('account_change_password').length, 0, 'a mismatch never reaches the program');

  await fill(appPassword, 'kurz', 'kurz');
  assert.match(await page.textContent('#password-settings .form-error'), /mindestens 8 Zeichen/);
  assert.equal(native.named('account_change_password').length, 0);

  await fill('falsch-falsch', 'Neues-Passwort-1', 'Neues-Passwort-1');
  await until(page, () => document.querySelector('#password-settings .form-error').textContent === 'Das bisherige App-Passwort stimmt nicht.');

  const configured = native.named('background_configure').length;
  await fill(appPassword, 'Neues-Passwort-1', 'Neues-Passwort-1');
  await toastIs(page, 'App-Passwort geändert.');
  assert.equal(native.profile.password, 'Neues-Passwort-1');
  assert.deepEqual(native.named('account_change_password').at(-1).args, { currentPassword: appPassword, newPassword: 'Neues-Passwort-1' });
  assert.equal(native.named('background_configure').length, configured + 1, 'the protected key is renewed');
  assert.equal(await page.inputValue('#password-settings [name=currentPassword]'), '');
  assert.equal(await page.textContent('#password-settings .form-error'), '');

  native.overrides.set('account_change_password', () => ({ changed: true, warning: 'Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den lokalen Speicher prüfen.' }));
  await fill('Neues-Passwort-1', 'Drittes-Passwort', 'Drittes-Passwort');
  await toastIs(page, 'Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den lokalen Speicher prüfen.', true);

  native.overrides.delete('account_change_password');
  native.overrides.set('background_configure', () => {
    throw 'Schlüsselbund nicht erreichbar.';
  });
  await fill('Neues-Passwort-1', 'Viertes-Passwort', 'Viertes-Passwort');
  await toastIs(page, 'Passwort geändert. Bitte den Hintergrundabruf erneut speichern, um den Geräteschlüssel zu erneuern.', true);
  assert.equal(native.profile.password, 'Viertes-Passwort');
  await assertClean(opened);
});

test('the start with the desktop session: only when supported, turned back on failure', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'app');
  await page.waitForSelector('#autostart-enabled');
  assert.equal(await page.isChecked('#autostart-enabled'), false);
  await page.check('#autostart-enabled');
  await toastIs(page, 'Autostart beim Anmelden aktiviert.');
  assert.equal(native.autostart.enabled, true);

  native.overrides.set('autostart', () => {
    throw 'Der Autostart konnte nicht geändert werden.';
  });
  await page.click('#autostart-enabled');
  await toastIs(page, 'Der Autostart konnte nicht geändert werden.', true);
  assert.equal(await page.isChecked('#autostart-enabled'), true, 'turned back');
  assert.equal(await page.isEnabled('#autostart-enabled'), true);
  await page.context().close();

  const unsupported = await openMailbox(browser, server, { setup: ({ native: other }) => (other.autostart = { supported: false }) });
  await settle(() => quiet(unsupported.page));
  await openGroup(unsupported.page, 'app');
  await settle(() => quiet(unsupported.page));
  assert.equal(await unsupported.page.locator('#autostart-enabled').count(), 0);
  await assertClean(unsupported);
});

const updates = () => ({
  status: { supported: true, version: '0.7.18', server: 'https://updates.quill.test', automatic: true },
  check: { available: true, version: '0.8.0', notes: 'Schneller.', size: 12345678, downloaded: false },
  download: { version: '0.8.0' },
});

test('the update panel: 12.3 MB, download, and an open draft blocks installing before any confirm', async () => {
  const opened = await openMailbox(browser, server, { setup: ({ native }) => (native.updates = updates()) });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'app');
  await page.waitForSelector('.update-settings');
  assert.match(await page.textContent('.update-settings'), /Installierte Version: 0\.7\.18/);
  assert.equal(await page.inputValue('#update-settings [name=server]'), 'https://updates.quill.test');
  assert.equal(await page.isVisible('.update-settings button:text-is("Herunterladen")'), false);

  await page.fill('#update-settings [name=server]', 'https://updates.quill.test/pfad');
  await page.click('.update-settings button:text-is("Update-Einstellungen speichern")');
  await until(page, () => document.querySelector('.update-status').textContent === 'Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.');
  await page.fill('#update-settings [name=server]', 'https://neu.quill.test');
  await page.uncheck('#update-settings [name=automatic]');
  await page.click('.update-settings button:text-is("Update-Einstellungen speichern")');
  await until(page, () => document.querySelector('.update-status').textContent === 'Update-Einstellungen gespeichert.');
  assert.deepEqual(native.updates.status, { supported: true, version: '0.7.18', server: 'https://neu.quill.test', automatic: false });

  const held = native.hold((name, args) => name === 'update_request' && args.operation === 'check');
  await page.click('.update-settings button:text-is("Nach Updates suchen")');
  await held.arrived;
  assert.equal(await page.textContent('.update-status'), 'Suche nach Updates …');
  assert.deepEqual(await page.$$eval('.update-settings button', (buttons) => buttons.map((button) => button.disabled)), [true, true, true, true]);
  held.release();
  await until(page, () => document.querySelector('.update-status').textContent === 'Version 0.8.0 verfügbar (12.3 MB). Schneller.');
  assert.equal(await page.isVisible('.update-settings button:text-is("Herunterladen")'), true);
  assert.equal(await page.isVisible('.update-settings button:text-is("Update installieren")'), false);

  await page.click('.update-settings button:text-is("Herunterladen")');
  await until(page, () => document.querySelector('.update-status').textContent === 'Version 0.8.0 wurde geprüft und ist bereit zur Installation.');
  assert.equal(await page.isVisible('.update-settings button:text-is("Herunterladen")'), false);
  assert.equal(await page.isVisible('.update-settings button:text-is("Update installieren")'), true);

  // A draft with text: the composer refuses the update before the confirm question.
  let asked = 0;
  page.on('dialog', (dialog) => {
    asked += 1;
    dialog.dismiss();
  });
  await page.evaluate(() => window.addEventListener('before-app-update', (event) => event.preventDefault(), { once: true }));
  await page.click('.update-settings button:text-is("Update installieren")');
  assert.equal(await page.textContent('.update-status'), 'Bitte zuerst den geöffneten Entwurf speichern oder schließen.');
  assert.equal(asked, 0, 'no confirm question');
  assert.equal(native.named('update_request', 'install').length, 0);

  await page.click('.update-settings button:text-is("Update installieren")');
  await settle(() => asked === 1);
  assert.equal(native.named('update_request', 'install').length, 0);
  await assertClean(opened);
});

test('installing asks before-app-update, then the confirm, then the program; a failure lands in the status line', async () => {
  const opened = await openMailbox(browser, server, { setup: ({ native }) => (native.updates = { ...updates(), check: { ...updates().check, downloaded: true } }) });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await openGroup(page, 'app');
  await page.click('.update-settings button:text-is("Nach Updates suchen")');
  await page.waitForSelector('.update-settings button:text-is("Update installieren")');
  assert.equal(await page.isVisible('.update-settings button:text-is("Herunterladen")'), false, 'already downloaded');
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    dialog.accept();
  });
  await page.evaluate(() => {
    window.__updateAsked = 0;
    window.addEventListener('before-app-update', () => (window.__updateAsked += 1));
  });
  await page.click('.update-settings button:text-is("Update installieren")');
  await settle(() => native.updates.installed === true);
  assert.deepEqual(messages, ['Update jetzt installieren? Unter Linux wird die App geschlossen und der Installer geöffnet.']);
  assert.equal(await page.evaluate(() => window.__updateAsked), 1);

  native.overrides.set('update_request', () => {
    throw 'Update-Datei fehlt.';
  });
  await page.click('.update-settings button:text-is("Update installieren")');
  await until(page, () => document.querySelector('.update-status').textContent === 'Update-Datei fehlt.');
  assert.equal(await page.isEnabled('.update-settings button:text-is("Update installieren")'), true);
  await assertClean(opened);
});

test('the automatic update check: 15 s after start, then every 6 hours, silent on failure', async () => {
  const opened = await openMailbox(browser, server, { pausedClock: true, setup: ({ native }) => (native.updates = updates()) });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const checks = () => native.named('update_request', 'check').length;
  await page.clock.runFor(14000);
  await settle(() => quiet(page));
  assert.equal(checks(), 0);
  await page.clock.runFor(1000);
  await settle(() => checks() === 1);
  await toastIs(page, 'App-Update 0.8.0 verfügbar. Öffne Einstellungen → App & Updates.');

  native.updates.check = { available: false };
  await page.clock.runFor(6 * 3600 * 1000 - 1000);
  await settle(() => quiet(page));
  assert.equal(checks(), 1);
  await page.clock.runFor(1000);
  await settle(() => checks() === 2);

  // Switched off: only the status is asked.
  native.updates.status.automatic = false;
  await page.clock.runFor(6 * 3600 * 1000);
  await settle(() => native.named('update_request', 'status').length === 3 && quiet(page));
  assert.equal(checks(), 2);

  native.updates.status.automatic = true;
  native.overrides.set('update_request', (args, self) => {
    if (args.operation === 'check') throw 'Das Update-Manifest ist ungültig.';
    return self.updateRequest(args);
  });
  await page.clock.runFor(6 * 3600 * 1000);
  await settle(async () => native.named('update_request', 'check').length === 3 && (await quiet(page)));
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error') && !document.getElementById('toast').hidden), false);
  await assertClean(opened);
});

test('the first load after unlocking moves a cached compact choice into a profile without one and leaves a profile value alone', async () => {
  const opened = await openMailbox(browser, server, {
    wait: false,
    setup: ({ native }) => (native.profile.data.ui_preferences = { swipeLeft: 'trash' }),
  });
  const { page, native } = opened;
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  // A device that remembered its choices before they travelled with the profile.
  await page.evaluate(() => {
    localStorage.setItem('corvalis-compact', 'true');
    localStorage.setItem('quillmarch-swipes-v1', JSON.stringify({ left: 'archive', right: 'summary' }));
  });
  const result = await page.evaluate(async () => (await import('/profile-preferences.js')).loadProfilePreferences());
  assert.equal(result.compact, true);
  assert.equal(result.swipeLeft, 'trash', "the profile's own choice wins");
  assert.equal(result.swipeRight, 'summary');
  assert.equal(native.profile.data.ui_preferences.compact, true);
  assert.equal(native.profile.data.ui_preferences.swipeLeft, 'trash');
  const patches = native.named('app_request', 'profile_preferences').filter((call) => call.args.payload?.patch);
  const patch = patches.at(-1).args.payload.patch;
  assert.equal(patch.compact, true);
  assert.equal(patch.swipeRight, 'summary');
  assert.equal(Object.hasOwn(patch, 'swipeLeft'), false, 'a key the profile has is not sent');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-swipes-v1')), JSON.stringify({ left: 'trash', right: 'summary' }));

  // Without migration nothing is sent; a failed save leaves the cache as it was.
  await page.evaluate(() => localStorage.setItem('corvalis-compact', 'false'));
  const sent = patches.length;
  await page.evaluate(async () => (await import('/profile-preferences.js')).loadProfilePreferences({ migrate: false }));
  assert.equal(native.named('app_request', 'profile_preferences').filter((call) => call.args.payload?.patch).length, sent);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalis-compact')), 'true', 'the cache follows the profile');
  const failure = await page.evaluate(async () => {
    try {
      await (await import('/profile-preferences.js')).saveProfilePreferences({ swipeLeft: 'nirgendwohin' });
      return '';
    } catch (error) {
      return error.message;
    }
  });
  assert.equal(failure, 'Ungültige gemeinsame Einstellung.');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-swipes-v1')), JSON.stringify({ left: 'trash', right: 'summary' }));

  // An unreadable cached value ends the collection: what came before it stays, nothing after it.
  const cached = await page.evaluate(async () => {
    localStorage.setItem('quillmarch-mail-view-options', '{kaputt');
    localStorage.setItem('quillmarch-hidden-calendars', '["arbeit"]');
    return (await import('/profile-preferences.js')).cachedProfilePreferences();
  });
  assert.deepEqual(cached, { swipeLeft: 'trash', swipeRight: 'summary', compact: true });
  await assertClean(opened);
});

test('the version line names the version the program runs, the one of "Installierte Version", or none without it', async () => {
  for (const [updates, line, installed] of [
    [{ status: { supported: true, version: '0.9.3', server: 'https://updates.quill.test', automatic: false } }, 'Quillmarch 0.9.3 · Linux, Android & Web', 'Installierte Version: 0.9.3'],
    [null, 'Quillmarch · Linux, Android & Web', null],
  ]) {
    const opened = await openMailbox(browser, server, { setup: ({ native }) => (native.updates = updates) });
    const { page } = opened;
    await settle(() => quiet(page));
    await openGroup(page, 'app');
    if (installed) await page.waitForSelector('.update-settings');
    await settle(() => quiet(page));
    await until(page, (text) => document.querySelector('.settings-version').textContent === text, line, `the line "${line}"`);
    if (installed) assert.equal(await page.textContent('.update-settings h3 + p'), installed);
    await assertClean(opened);
  }
});
