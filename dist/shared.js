// Text and element helpers shared by every screen.

const htmlEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (character) => htmlEscapes[character]);
}

const normalized = (address) => String(address ?? '').trim().toLowerCase();

// Who a reply goes to. Reply-To wins, then the sender; a reply to one's own message (or a shared
// mailbox's message that carries the shared address as sender) goes to that message's To.
export function replyRecipients(message, ownAddress, all = false) {
  const own = normalized(ownAddress);
  const external = (entries) =>
    (Array.isArray(entries) ? entries : []).filter((entry) => {
      const address = normalized(entry?.address);
      return address !== '' && address !== own;
    });
  let base = external(message?.replyTo);
  if (base.length === 0) base = external(message?.from ? [message.from] : []);
  if (base.length === 0) base = external(message?.to);

  const taken = new Set();
  const keep = (entries) => {
    const kept = [];
    for (const entry of entries) {
      const address = normalized(entry?.address);
      if (address === '' || address === own || taken.has(address)) continue;
      taken.add(address);
      kept.push(entry);
    }
    return kept;
  };
  const to = keep([...base, ...(all && Array.isArray(message?.to) ? message.to : [])]);
  const cc = keep(all && Array.isArray(message?.cc) ? message.cc : []);
  return { to, cc };
}

export function addressText(entries) {
  return (Array.isArray(entries) ? entries : []).map((entry) => entry?.address ?? '').join(', ');
}

export function initials(text) {
  const pieces = String(text ?? '')
    .trim()
    .split(/[\s@.]+/u)
    .filter((piece) => piece !== '');
  const letters = pieces.slice(0, 2).map((piece) => [...piece][0].toUpperCase());
  return letters.length ? letters.join('') : '?';
}

export function subjectFor(subject, mode) {
  const text = String(subject ?? '');
  if (mode === 'forward') return /^(fwd?|wg):/i.test(text) ? text : `Fwd: ${text}`;
  return /^(re|aw):/i.test(text) ? text : `Re: ${text}`;
}

// Message dates carry their sender's UTC offset, so order by the instant, never by the text.
export function dateValue(message) {
  const value = Date.parse(message?.date ?? '');
  return Number.isFinite(value) ? value : 0;
}

export function newestFirst(a, b) {
  return dateValue(b) - dateValue(a);
}

// The name a form shows for a field: the text of its label without the controls inside it.
function fieldName(field) {
  const label = field.labels?.[0];
  const own = label
    ? [...label.childNodes]
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => node.textContent)
        .join('')
        .trim()
    : '';
  return own || field.getAttribute('aria-label') || field.name;
}

function refusal(field) {
  const name = fieldName(field);
  const validity = field.validity;
  if (validity.valueMissing) return `Bitte fülle das Feld „${name}“ aus.`;
  if (validity.typeMismatch && field.type === 'email') return `Bitte gib bei „${name}“ eine gültige E-Mail-Adresse an.`;
  if (validity.badInput || validity.rangeUnderflow || validity.rangeOverflow || validity.stepMismatch) {
    return field.min !== '' && field.max !== ''
      ? `Bitte gib bei „${name}“ eine ganze Zahl von ${field.min} bis ${field.max} an.`
      : `Bitte gib bei „${name}“ eine gültige Zahl an.`;
  }
  if (validity.tooShort) return `Bitte gib bei „${name}“ mindestens ${field.minLength} Zeichen ein.`;
  return `Bitte prüfe die Angabe bei „${name}“.`;
}

// The page checks its forms itself (they carry novalidate): the browser's own bubble would come
// in the system's language. The first field the form refuses gets the focus and its sentence
// goes into the form's error line; true when the form may be sent.
export function formAccepted(form, line) {
  for (const field of form.elements) {
    if (!field.willValidate || field.validity.valid) continue;
    if (line) line.textContent = refusal(field);
    field.focus();
    return false;
  }
  if (line) line.textContent = '';
  return true;
}

// A new element with an optional class and its text, never markup.
export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The sentence of a failed call, whatever was thrown.
export const failureMessage = (failure) => failure?.message ?? String(failure);

// Work a button started: the button says at once that it is under way (aria-busy; busy.css shows
// a spinner once the work has taken about 0.3 s) and a second press meanwhile starts nothing.
export async function busyWhile(button, work) {
  if (button?.getAttribute('aria-busy') === 'true') return undefined;
  button?.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    button?.removeAttribute('aria-busy');
  }
}
