// The settings dialog as an overview of groups, each opening its own panel.
import { icon } from './icons.js';
import { escapeHtml } from './shared.js';

export const settingsGroups = Object.freeze([
  { id: 'accounts', title: 'Postfächer', detail: 'Mailkonten verbinden, Thunderbird-QR-Code importieren', icon: 'mail' },
  { id: 'sync', title: 'Konto & Synchronisierung', detail: 'Quillmarch-Anmeldung, gemeinsame Postfächer', icon: 'refresh' },
  { id: 'calendar', title: 'Kalender', detail: 'Verbundene Kalender ansehen und synchronisieren', icon: 'calendar', needs: 'native' },
  { id: 'poll', title: 'Abruf & Benachrichtigungen', detail: 'Abrufintervall, Hintergrundmeldungen und Android-Zahl', icon: 'inbox', needs: 'native' },
  { id: 'gestures', title: 'Wischgesten', detail: 'Aktionen für links und rechts auswählen', icon: 'arrowLeft' },
  { id: 'display', title: 'Mailanzeige', detail: 'Nur Text oder HTML gerendert', icon: 'layout' },
  { id: 'security', title: 'App-Sperre & Passwort', detail: 'Entsperrmethode und lokales App-Passwort', icon: 'shield', needs: 'installed' },
  { id: 'ai', title: 'KI & Schreibstil', detail: 'KI-Anbieter, Ridgenote und persönliche Vorschläge', icon: 'spark' },
  { id: 'app', title: 'App & Updates', detail: 'Einführung, Version, Updates und Linux-Autostart', icon: 'download' },
].map((group) => Object.freeze(group)));

const movedParts = {
  accounts: '.settings-intro, .info-box, #account-form, #thunderbird-import-open, #outlook-settings',
  ai: '.settings-ai, #assistant-settings, #ridgenote-settings',
  calendar: '.settings-calendar',
};

function button(text, className, onClick) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = className;
  element.textContent = text;
  element.addEventListener('click', onClick);
  return element;
}

export function settingsNavigation(dialog, options = {}) {
  const { initial = null, native = false, installed = false, calendar, cloud } = options;
  const form = dialog.querySelector('.dialog-form') ?? dialog;
  const version = form.querySelector('.settings-version');
  const place = (node) => (version ? version.before(node) : form.append(node));
  const shown = settingsGroups.filter(
    (group) => (group.needs !== 'native' || native) && (group.needs !== 'installed' || installed),
  );

  const overview = document.createElement('div');
  overview.className = 'settings-overview';
  place(overview);

  const panels = new Map();
  for (const group of shown) {
    const category = document.createElement('button');
    category.type = 'button';
    category.className = 'settings-category';
    category.dataset.settingsGroup = group.id;
    category.innerHTML =
      `<span class="settings-category-icon">${icon(group.icon)}</span>` +
      `<span class="settings-category-text"><strong>${escapeHtml(group.title)}</strong>` +
      `<small>${escapeHtml(group.detail)}</small></span>${icon('chevronRight')}`;
    category.addEventListener('click', () => show(group.id));
    overview.append(category);

    const panel = document.createElement('section');
    panel.className = 'settings-panel';
    panel.dataset.settingsPanel = group.id;
    panel.hidden = true;
    const back = button('', 'button quiet settings-back', () => show(null));
    back.innerHTML = `${icon('arrowLeft')}<span>Alle Einstellungen</span>`;
    const heading = document.createElement('h3');
    heading.tabIndex = -1;
    heading.textContent = group.title;
    const content = document.createElement('div');
    content.className = 'settings-panel-content';
    panel.append(back, heading, content);
    place(panel);
    panels.set(group.id, { panel, heading, content, category });
  }

  for (const [id, selector] of Object.entries(movedParts)) {
    const target = panels.get(id);
    if (!target) continue;
    for (const part of dialog.querySelectorAll(selector)) {
      if (!part.closest('.settings-panel')) target.content.append(part);
    }
  }
  if (version && panels.has('app')) panels.get('app').content.append(version);

  const closeWith = (action) => () => {
    dialog.close();
    action?.();
  };
  if (panels.has('calendar')) {
    panels.get('calendar').content.append(button('Meine Kalender öffnen', 'button primary', closeWith(calendar)));
  }
  if (panels.has('sync')) {
    const { panel, content } = panels.get('sync');
    const intro = document.createElement('p');
    intro.textContent =
      'Das Quillmarch-Konto gleicht Postfächer, Kalender und KI-Einstellungen zwischen deinen Geräten ab. ' +
      'Es ist eine eigene Anmeldung zusätzlich zu deinem Mailpostfach.';
    content.prepend(intro);
    // Outside the slot, so that whatever fills the panel later stays above the button.
    panel.append(button('Quillmarch-Konto öffnen', 'button primary', closeWith(cloud)));
  }

  dialog.dataset.settingsActive = '';

  function show(id) {
    if (id !== null && !panels.has(id)) return;
    const previous = dialog.dataset.settingsActive;
    overview.hidden = id !== null;
    for (const [key, entry] of panels) entry.panel.hidden = key !== id;
    dialog.dataset.settingsActive = id ?? '';
    if (id !== null) {
      dialog.scrollTop = 0;
      form.scrollTop = 0;
      panels.get(id).heading.focus();
    } else if (previous && panels.has(previous)) {
      panels.get(previous).category.focus();
    }
  }

  // Escape inside a panel goes back to the overview instead of closing the settings.
  const onCancel = (event) => {
    if (!dialog.dataset.settingsActive) return;
    event.preventDefault();
    show(null);
  };
  dialog.addEventListener('cancel', onCancel);
  dialog.addEventListener('close', () => dialog.removeEventListener('cancel', onCancel), { once: true });

  if (initial !== null && panels.has(initial)) show(initial);

  return {
    slot: (id) => panels.get(id)?.content ?? null,
    show,
  };
}
