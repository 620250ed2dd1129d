// A generated reply shown above the composer's text: never written into the draft until the user
// takes it over, and the take-over can be undone while the text is unchanged.
import { icon } from './icons.js';
import { escapeHtml } from './shared.js';
import { formatMail } from './formatting.js';

export function replySuggestion(form, { id, label, dirty } = {}) {
  const body = form.elements.body;
  const dialog = form.closest('dialog');
  const markDirty = typeof dirty === 'function' ? dirty : () => {};
  const box = document.createElement('section');
  box.className = 'reply-suggestion';
  box.setAttribute('aria-label', String(label ?? ''));
  box.innerHTML =
    `<p class="suggestion-heading">${icon('spark')}<strong>${escapeHtml(label ?? '')}</strong></p>` +
    '<p class="suggestion-status" role="status"></p>' +
    `<div class="formatted-mail suggestion-preview" id="${escapeHtml(id)}-draft-preview" hidden></div>` +
    `<div class="suggestion-actions" hidden><button type="button" class="button small" id="${escapeHtml(id)}-use-draft">Text übernehmen</button>` +
    '<button type="button" class="button small quiet suggestion-undo" hidden>Übernahme rückgängig</button></div>';
  body.before(box);

  const status = box.querySelector('.suggestion-status');
  const preview = box.querySelector('.suggestion-preview');
  const actions = box.querySelector('.suggestion-actions');
  const useButton = actions.querySelector(`[id$="-use-draft"]`);
  const undoButton = actions.querySelector('.suggestion-undo');
  let suggested = '';
  let remembered = null;
  let taken = null;

  const live = () => box.isConnected && form.isConnected && (dialog ? dialog.open : true);
  const changeBody = (value) => {
    body.value = value;
    body.dispatchEvent(new Event('input', { bubbles: true }));
    markDirty();
  };

  useButton.addEventListener('click', () => {
    if (!live() || suggested.trim() === '') return;
    remembered = body.value;
    taken = suggested;
    changeBody(suggested);
    undoButton.hidden = false;
  });
  undoButton.addEventListener('click', () => {
    if (!live() || remembered === null || body.value !== taken) return;
    const previous = remembered;
    remembered = null;
    taken = null;
    changeBody(previous);
    undoButton.hidden = true;
  });
  body.addEventListener('input', () => {
    if (!(remembered !== null && body.value === taken)) undoButton.hidden = true;
  });

  return {
    box,
    live,
    setStatus(text) {
      status.textContent = String(text ?? '');
    },
    setText(text) {
      suggested = typeof text === 'string' ? text : '';
      const blank = suggested.trim() === '';
      preview.innerHTML = formatMail(suggested);
      preview.hidden = blank;
      actions.hidden = blank;
      status.textContent = blank ? 'Kein Antwortvorschlag vorhanden. Du kannst selbst antworten.' : '';
    },
  };
}
