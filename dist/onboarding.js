// The three-step introduction of the first start, and its replay from the settings.
import { icon } from './icons.js';
import { escapeHtml } from './shared.js';

const progressKey = 'quillmarch-introduction-v1';
const label = 'Einführung in Quillmarch';

const steps = [
  {
    title: 'Dein Postfach. Dein Überblick.',
    icon: 'inbox',
    lead: 'Quillmarch bringt deine E-Mails und Termine an einen Ort. Du kannst ein einzelnes Postfach oder mehrere Konten zusammen nutzen.',
    items: [
      ['mail', 'Mit deinem Mailanbieter verbinden', 'Gmail, iCloud, Outlook und andere IMAP-Postfächer bleiben bei deinem Anbieter.'],
      ['calendar', 'Mails und Termine im Blick', 'Kalendereinladungen findest du direkt in der Mail. Du entscheidest, welche Termine du übernimmst.'],
    ],
  },
  {
    title: 'In Ruhe lesen und zurückfinden',
    icon: 'mailOpen',
    lead: 'Unter „Ungelesen“ findest du neue Nachrichten. Beim Öffnen wird eine Mail als gelesen markiert; beim Zurückgehen bleibt sie zunächst in deiner Liste.',
    items: [
      ['refresh', 'Du bestimmst, wann aufgeräumt wird', 'Gerade gelesene Mails verschwinden erst beim bewussten Aktualisieren oder wenn du die Ansicht verlässt.'],
      ['mail', 'Absender und Verlauf aufklappen', '„Absender & Empfänger“ zeigt vollständige Adressen. Unter „Verlauf“ findest du zusammengehörige Mails.'],
    ],
  },
  {
    title: 'So startest du',
    icon: 'shield',
    lead: 'Melde dich mit einem vorhandenen Quillmarch-Konto an, um dein Profil zu übernehmen. Oder verbinde dein erstes Postfach direkt – dafür brauchst du kein Quillmarch-Konto.',
    items: [
      ['settings', 'Deine Anzeige einstellen', 'Unbekannte Absender starten als Text, externe Bilder sind zunächst blockiert. Das kannst du unter Einstellungen → Mailanzeige anpassen.'],
      ['mail', 'Postfach verbinden oder importieren', 'Im nächsten Schritt stehen Anmeldung, direkte Postfacheinrichtung und der Import aus Thunderbird zur Verfügung.'],
    ],
  },
];

function readProgress() {
  try {
    const value = JSON.parse(globalThis.localStorage?.getItem(progressKey) ?? '{}');
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function writeProgress(progress) {
  try {
    globalThis.localStorage?.setItem(progressKey, JSON.stringify(progress));
  } catch {
    // Without storage the introduction simply shows again next time.
  }
}

export function introductionFinished() {
  return readProgress().done === true;
}

export function finishIntroduction() {
  writeProgress({ done: true });
}

function storedStep() {
  const step = Number(readProgress().step);
  if (!Number.isFinite(step)) return 0;
  return Math.min(steps.length - 1, Math.max(0, Math.trunc(step)));
}

export function renderIntroduction(container, { finish, replay = false } = {}) {
  let current = replay ? 0 : storedStep();

  const done = () => {
    if (!replay) finishIntroduction();
    finish?.();
  };

  const go = (step) => {
    current = step;
    if (!replay) writeProgress({ step });
    draw();
    container.querySelector('.introduction-card h2')?.focus();
  };

  function draw() {
    const step = steps[current];
    const last = current === steps.length - 1;
    const main = last ? (replay ? 'Fertig' : 'Zur Einrichtung') : 'Weiter';
    const numbers = steps
      .map((_, index) => {
        const here = index === current ? ' aria-current="step" class="current"' : '';
        return `<li${here}>${index + 1}</li>`;
      })
      .join('');
    const items = step.items
      .map(
        ([name, title, text]) =>
          `<li><span class="introduction-feature-icon">${icon(name)}</span>` +
          `<div><strong>${escapeHtml(title)}</strong><span>${escapeHtml(text)}</span></div></li>`,
      )
      .join('');
    container.innerHTML = `
      <section class="introduction-card" aria-label="${label}">
        <div class="introduction-progress">
          <ol aria-label="Fortschritt der Einführung">${numbers}</ol>
          <small>Schritt ${current + 1} von ${steps.length}</small>
        </div>
        <div class="introduction-symbol">${icon(step.icon)}</div>
        <h2 tabindex="-1">${escapeHtml(step.title)}</h2>
        <p class="introduction-lead">${escapeHtml(step.lead)}</p>
        <ul class="introduction-features">${items}</ul>
        <div class="introduction-actions">
          <button type="button" class="button quiet" data-introduction="back"${current === 0 ? ' hidden' : ''}>Zurück</button>
          <button type="button" class="button primary" data-introduction="next">${main}</button>
        </div>
        <button type="button" class="button quiet introduction-skip" data-introduction="skip">${
          replay ? 'Einführung schließen' : 'Einführung überspringen'
        }</button>
      </section>`;
    container.querySelector('[data-introduction="back"]').addEventListener('click', () => back());
    container.querySelector('[data-introduction="next"]').addEventListener('click', () => {
      if (current < steps.length - 1) go(current + 1);
      else done();
    });
    container.querySelector('[data-introduction="skip"]').addEventListener('click', done);
  }

  function back() {
    if (current === 0 || !container.isConnected) return false;
    go(current - 1);
    return true;
  }

  draw();
  return { back };
}

export function openIntroduction() {
  const dialog = document.createElement('dialog');
  dialog.className = 'introduction-dialog';
  dialog.setAttribute('aria-label', label);
  document.body.append(dialog);
  dialog.addEventListener('close', () => dialog.remove());
  renderIntroduction(dialog, { replay: true, finish: () => dialog.close() });
  dialog.showModal();
  dialog.querySelector('h2')?.focus();
  return dialog;
}
