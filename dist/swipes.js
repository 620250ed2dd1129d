// Swiping a row of the mail list runs one action on that message: the actions, the user's
// choice per side, its settings panel and the recogniser of the gesture.
import { saveProfilePreferences } from './profile-preferences.js';
import { escapeHtml } from './shared.js';

export const swipeActions = [
  { id: 'none', label: 'Keine Aktion' },
  { id: 'trash', label: 'Löschen (Papierkorb)' },
  { id: 'toggleRead', label: 'Gelesen / ungelesen' },
  { id: 'archive', label: 'Archivieren' },
  { id: 'summary', label: 'Zusammenfassung einblenden' },
];

const cacheKey = 'quillmarch-swipes-v1';
const defaults = { left: 'archive', right: 'toggleRead' };
const known = (value) => swipeActions.some((action) => action.id === value);

export function swipePreferences() {
  let cached = null;
  try {
    cached = JSON.parse(globalThis.localStorage?.getItem(cacheKey) ?? 'null');
  } catch {
    cached = null;
  }
  return {
    left: known(cached?.left) ? cached.left : defaults.left,
    right: known(cached?.right) ? cached.right : defaults.right,
  };
}

function actionSelect(name, label, chosen) {
  const options = swipeActions
    .map((action) => `<option value="${action.id}"${action.id === chosen ? ' selected' : ''}>${escapeHtml(action.label)}</option>`)
    .join('');
  return `<label>${label}<select name="${name}">${options}</select></label>`;
}

export function swipeSettings(container, toast) {
  if (!container) return null;
  const notify = typeof toast === 'function' ? toast : () => {};
  const chosen = swipePreferences();
  container.insertAdjacentHTML(
    'beforeend',
    `<p class="swipe-settings-intro">Wische eine Nachricht deutlich zur Seite und lass los. Die Aktion gilt für diese einzelne Nachricht.</p>
    <form id="swipe-settings" class="swipe-settings" novalidate>
      ${actionSelect('left', 'Nach links wischen', chosen.left)}
      ${actionSelect('right', 'Nach rechts wischen', chosen.right)}
      <p class="field-hint">Löschen verschiebt in den Papierkorb. Neue Zusammenfassungen brauchen eine eingerichtete KI. Mit Quillmarch-Konto wird die Auswahl zwischen deinen Geräten synchronisiert.</p>
      <p class="form-error" role="alert"></p>
      <button type="submit" class="button primary">Wischgesten speichern</button>
    </form>`,
  );
  const form = container.querySelector('#swipe-settings');
  const alert = form.querySelector('.form-error');
  const submit = form.querySelector('[type=submit]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    submit.disabled = true;
    try {
      await saveProfilePreferences({ swipeLeft: form.elements.left.value, swipeRight: form.elements.right.value });
      alert.textContent = '';
      notify('Wischgesten gespeichert.');
    } catch (error) {
      const sentence = typeof error?.message === 'string' && error.message !== '' ? error.message : '';
      alert.textContent = sentence || 'Die Auswahl konnte nicht gespeichert werden.';
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

// The window's edges are left to the system's back gesture.
const edgeZone = 24;
const turnDistance = 12;
const turnRatio = 1.4;
const maxOffset = 160;
const afterScroll = 1000;
const afterSwipe = 700;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function installMailSwipes(container, { available, describe, run }) {
  let gesture = null;
  let swallowUntil = 0;
  // The pointer of a sideways swipe that was broken off while still pressed: its release may
  // still be told as a click on the row, which must not open the message.
  let brokenOff = null;

  function reset() {
    const ended = gesture;
    if (!ended) return;
    gesture = null;
    ended.row.style.transform = '';
    ended.shell.classList.remove('swiping', 'swipe-ready');
    delete ended.shell.dataset.swipeDirection;
    delete ended.shell.dataset.swipeAction;
    ended.hint?.remove();
    try {
      if (ended.row.hasPointerCapture(ended.pointerId)) ended.row.releasePointerCapture(ended.pointerId);
    } catch {
      // The pointer is gone already.
    }
  }

  function breakOff() {
    if (gesture?.horizontal) brokenOff = gesture.pointerId;
    reset();
  }

  const ours = (event) => gesture !== null && event.pointerId === gesture.pointerId;

  container.addEventListener('pointerdown', (event) => {
    // A new press of that pointer means its old press has ended somewhere else.
    if (event.pointerId === brokenOff) brokenOff = null;
    if (gesture) {
      breakOff();
      return;
    }
    if (!event.isPrimary || event.button !== 0 || !available()) return;
    const link = event.target instanceof Element ? event.target.closest('.message-link') : null;
    const row = link?.closest('.message-row');
    if (!row || !container.contains(row) || !row.parentElement) return;
    if (event.clientX < edgeZone || window.innerWidth - event.clientX < edgeZone) return;
    gesture = {
      pointerId: event.pointerId,
      row,
      shell: row.parentElement,
      id: link.dataset.open,
      startX: event.clientX,
      startY: event.clientY,
      distance: 0,
      horizontal: false,
      action: 'none',
      ready: false,
      hint: null,
    };
  });

  container.addEventListener(
    'pointermove',
    (event) => {
      if (!ours(event)) return;
      if (!gesture.row.isConnected || !available()) {
        breakOff();
        return;
      }
      const dx = event.clientX - gesture.startX;
      const dy = event.clientY - gesture.startY;
      if (!gesture.horizontal) {
        const across = Math.abs(dx);
        const down = Math.abs(dy);
        if (down > turnDistance && down >= across) {
          swallowUntil = Date.now() + afterScroll;
          reset();
          return;
        }
        if (across < turnDistance || across < turnRatio * down) return;
        gesture.horizontal = true;
        try {
          gesture.row.setPointerCapture(event.pointerId);
        } catch {
          // Without the capture the moves still reach the list while the pointer stays on it.
        }
        gesture.shell.classList.add('swiping');
        const hint = document.createElement('span');
        hint.className = 'swipe-hint';
        hint.setAttribute('aria-hidden', 'true');
        gesture.shell.prepend(hint);
        gesture.hint = hint;
      }
      // The list must not scroll while a row moves.
      event.preventDefault();
      gesture.distance = dx;
      const side = dx < 0 ? 'left' : 'right';
      gesture.action = swipePreferences()[side];
      const threshold = clamp(gesture.row.getBoundingClientRect().width * 0.24, 72, 112);
      gesture.ready = Math.abs(dx) >= threshold && gesture.action !== 'none';
      gesture.shell.classList.toggle('swipe-ready', gesture.ready);
      gesture.shell.dataset.swipeDirection = side;
      gesture.shell.dataset.swipeAction = gesture.action;
      gesture.hint.textContent = describe(gesture.action, gesture.id);
      gesture.row.style.transform = `translateX(${clamp(dx, -maxOffset, maxOffset)}px)`;
    },
    { passive: false },
  );

  container.addEventListener('pointerup', (event) => {
    if (event.pointerId === brokenOff) {
      brokenOff = null;
      swallowUntil = Date.now() + afterSwipe;
    }
    if (!ours(event)) return;
    const ended = gesture;
    if (ended.horizontal) swallowUntil = Date.now() + afterSwipe;
    const runs = ended.horizontal && ended.ready && ended.row.isConnected && available();
    reset();
    if (runs) run(ended.action, ended.id);
  });

  container.addEventListener('pointercancel', (event) => {
    if (ours(event)) reset();
  });
  // The link loses an implicit touch capture when the row takes it over; only the row's own
  // loss ends the gesture.
  container.addEventListener('lostpointercapture', (event) => {
    if (ours(event) && event.target === gesture.row) breakOff();
  });
  window.addEventListener('blur', breakOff);

  // Earlier than any handler of the page, so that a swipe or a scroll never opens a message.
  window.addEventListener(
    'click',
    (event) => {
      if (Date.now() >= swallowUntil || !(event.target instanceof Node) || !container.contains(event.target)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    true,
  );
}
