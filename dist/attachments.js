// The composer's attachments with their limits, their conversion for sending, and saving a
// received attachment through the program's save dialog.
import { invoke, isNative } from './native.js';
import { escapeHtml } from './shared.js';

export const attachmentCountLimit = 20;
export const attachmentBytesLimit = 18000000;
const pickLimit = 'Höchstens 20 Dateien und zusammen 18 MB auswählen.';
const sendLimit = 'Anhänge überschreiten zusammen 18 MB.';
const unreadable = 'Anhang konnte nicht gelesen werden.';

const kilobytes = (size) => Math.ceil((Number(size) || 0) / 1024);

function sourceIndex(attachment, position) {
  const id = attachment?.id;
  if (Number.isInteger(id)) return id;
  // The message record writes its attachment ids as decimal texts.
  if (typeof id === 'string' && /^\d{1,9}$/.test(id)) return Number(id);
  return position;
}

function base64Of(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      const comma = url.indexOf(',');
      if (comma < 0) reject(new Error(unreadable));
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error(unreadable));
    try {
      reader.readAsDataURL(blob);
    } catch {
      reject(new Error(unreadable));
    }
  });
}

export function bindAttachments(form, getProvider, message, preserve, changed) {
  const notify = typeof changed === 'function' ? changed : () => {};
  const entries = [];
  if (preserve && message && Array.isArray(message.attachments)) {
    message.attachments.forEach((attachment, position) => {
      entries.push({
        name: String(attachment?.filename ?? ''),
        size: Number(attachment?.size) || 0,
        contentType: String(attachment?.contentType ?? ''),
        source: { folder: message.folder, id: message.sourceId ?? message.id, index: sourceIndex(attachment, position) },
      });
    });
  }

  const section = document.createElement('section');
  section.className = 'compose-attachments';
  section.innerHTML =
    '<label class="button small attachment-pick">Dateien anhängen<input type="file" multiple aria-label="Dateien anhängen" /></label>' +
    '<span class="field-hint">Bis zu 20 Dateien, zusammen höchstens 18 MB.</span>' +
    '<ul class="attachment-list" aria-label="Anhänge"></ul>' +
    '<p class="form-error attachment-alert" role="alert"></p>';
  const footer = form.querySelector('.compose-footer');
  if (footer) footer.before(section);
  else form.append(section);
  const input = section.querySelector('input[type=file]');
  const list = section.querySelector('.attachment-list');
  const alert = section.querySelector('.attachment-alert');

  function draw() {
    list.innerHTML = entries
      .map(
        (entry, position) =>
          `<li class="attachment"><span>${escapeHtml(entry.name)} · ${kilobytes(entry.size)} KB</span>` +
          `<button type="button" class="button small quiet" data-remove="${position}" aria-label="${escapeHtml(`${entry.name} entfernen`)}">Entfernen</button></li>`,
      )
      .join('');
  }

  list.addEventListener('click', (event) => {
    const button = event.target.closest('[data-remove]');
    if (!button) return;
    entries.splice(Number(button.dataset.remove), 1);
    notify();
    draw();
  });

  input.addEventListener('change', () => {
    const picked = [...(input.files ?? [])].map((file) => ({
      name: file.name,
      size: file.size,
      contentType: file.type || 'application/octet-stream',
      file,
    }));
    input.value = '';
    if (picked.length === 0) return;
    const count = entries.length + picked.length;
    const total = [...entries, ...picked].reduce((sum, entry) => sum + entry.size, 0);
    if (count > attachmentCountLimit || total > attachmentBytesLimit) {
      alert.textContent = pickLimit;
      return;
    }
    entries.push(...picked);
    alert.textContent = '';
    notify();
    draw();
  });

  draw();

  // Taken-over attachments are fetched only now, and the real sizes are checked again.
  return async function collect() {
    const result = [];
    let total = 0;
    for (const entry of [...entries]) {
      const blob = entry.file ?? (await getProvider().attachment(entry.source.folder, entry.source.id, entry.source.index));
      total += blob?.size ?? 0;
      if (total > attachmentBytesLimit) throw new Error(sendLimit);
      const base64 = await base64Of(blob);
      result.push({ name: entry.name, contentType: entry.contentType || blob?.type || 'application/octet-stream', base64 });
    }
    return result;
  };
}

// Saves attachment `index` of a message: through the program's save dialog, or in a plain
// browser as a download. Failures (a cancelled dialog too) reach the caller as Errors.
export async function saveAttachment({ provider, folder, id, index, filename }) {
  const blob = await provider.attachment(folder, id, index);
  if (isNative()) {
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    await invoke('save_attachment', { filename: String(filename ?? ''), bytes });
    return;
  }
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = String(filename ?? '') || 'Anhang';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
