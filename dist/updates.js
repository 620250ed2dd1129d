// The update panel of the settings and the automatic update check.
import { invoke, isInstalled } from './native.js';
import { formAccepted, failureMessage as message } from './shared.js';

const firstCheckMs = 15000;
const checkEveryMs = 6 * 60 * 60 * 1000;

function updateRequest(operation, payload = {}) {
  return invoke('update_request', { operation, payload });
}

// Decimal megabytes with one decimal: 12,345,678 bytes are "12.3".
export function megabytes(bytes) {
  return (Number(bytes) / 1000000).toFixed(1);
}

function button(text, className, hidden = false) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = className;
  element.textContent = text;
  element.hidden = hidden;
  return element;
}

// The running program's version as the program gives it; null without one (the browser preview).
export async function runningVersion() {
  if (!isInstalled()) return null;
  try {
    const status = await updateRequest('status');
    return typeof status?.version === 'string' && status.version !== '' ? status.version : null;
  } catch {
    return null;
  }
}

export async function updateSettings(container) {
  if (!isInstalled()) return;
  let status;
  try {
    status = await updateRequest('status');
  } catch {
    return;
  }
  if (status?.supported !== true || !container.isConnected) return;

  const section = document.createElement('section');
  section.className = 'settings-extra update-settings';
  const heading = document.createElement('h3');
  heading.textContent = 'App-Updates';
  const version = document.createElement('p');
  version.textContent = `Installierte Version: ${status.version ?? ''}`;

  const form = document.createElement('form');
  form.className = 'account-form';
  form.id = 'update-settings';
  form.noValidate = true;
  const serverLabel = document.createElement('label');
  const server = document.createElement('input');
  server.type = 'url';
  server.name = 'server';
  server.required = true;
  server.value = typeof status.server === 'string' ? status.server : '';
  server.placeholder = 'https://updates.example.org';
  serverLabel.append('Update-Server', server);
  const automaticLabel = document.createElement('label');
  automaticLabel.className = 'checkbox-label';
  const automatic = document.createElement('input');
  automatic.type = 'checkbox';
  automatic.name = 'automatic';
  automatic.checked = status.automatic === true;
  automaticLabel.append(automatic, ' Automatisch nach Updates suchen');
  const save = button('Update-Einstellungen speichern', 'button');
  save.type = 'submit';
  form.append(serverLabel, automaticLabel, save);

  const hint = document.createElement('p');
  hint.className = 'field-hint';
  hint.textContent = 'Downloads werden auf Echtheit geprüft. Du entscheidest, wann das Update installiert wird.';
  const line = document.createElement('p');
  line.className = 'update-status';
  line.setAttribute('aria-live', 'polite');
  const check = button('Nach Updates suchen', 'button');
  const download = button('Herunterladen', 'button', true);
  const install = button('Update installieren', 'button primary', true);
  const actions = document.createElement('div');
  actions.className = 'rn-buttons';
  actions.append(check, download, install);
  section.append(heading, version, form, hint, line, actions);
  container.append(section);

  const all = [save, check, download, install];
  let busy = false;
  const setBusy = (value) => {
    busy = value;
    for (const entry of all) entry.disabled = value;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || !formAccepted(form, line)) return;
    setBusy(true);
    try {
      await updateRequest('configure', { server: server.value, automatic: automatic.checked });
      download.hidden = true;
      install.hidden = true;
      line.textContent = 'Update-Einstellungen gespeichert.';
    } catch (failure) {
      line.textContent = message(failure);
    } finally {
      setBusy(false);
    }
  });

  const running = {
    check: 'Suche nach Updates …',
    download: 'Update wird heruntergeladen und geprüft …',
    install: 'Installation wird geöffnet …',
  };

  async function run(operation) {
    if (busy) return;
    if (operation === 'install') {
      const asked = new CustomEvent('before-app-update', { cancelable: true });
      if (!window.dispatchEvent(asked)) {
        line.textContent = 'Bitte zuerst den geöffneten Entwurf speichern oder schließen.';
        return;
      }
      if (!window.confirm('Update jetzt installieren? Unter Linux wird die App geschlossen und der Installer geöffnet.')) return;
    }
    setBusy(true);
    line.textContent = running[operation];
    try {
      const result = await updateRequest(operation);
      if (operation === 'check') {
        if (result?.available === true) {
          line.textContent = `Version ${result.version} verfügbar (${megabytes(result.size)} MB). ${result.notes ?? ''}`;
          download.hidden = result.downloaded === true;
          install.hidden = result.downloaded !== true;
        } else {
          line.textContent = 'Du verwendest die aktuelle Version.';
          download.hidden = true;
          install.hidden = true;
        }
      } else if (operation === 'download') {
        line.textContent = `Version ${result?.version} wurde geprüft und ist bereit zur Installation.`;
        download.hidden = true;
        install.hidden = false;
      }
    } catch (failure) {
      line.textContent = message(failure);
    } finally {
      setBusy(false);
    }
  }

  check.addEventListener('click', () => run('check'));
  download.addEventListener('click', () => run('download'));
  install.addEventListener('click', () => run('install'));
}

// The first check 15 s after start, then one every 6 hours; never two at a time, failures silent.
export function startUpdateChecks(toast) {
  if (!isInstalled()) return;
  let checking = false;
  const once = async () => {
    if (checking) return;
    checking = true;
    try {
      const status = await updateRequest('status');
      if (status?.supported !== true || status?.automatic !== true) return;
      const result = await updateRequest('check');
      if (result?.available === true) toast(`App-Update ${result.version} verfügbar. Öffne Einstellungen → App & Updates.`);
    } catch {
      // A manual check shows the reason.
    } finally {
      checking = false;
    }
  };
  setTimeout(() => {
    once();
    setInterval(once, checkEveryMs);
  }, firstCheckMs);
}
