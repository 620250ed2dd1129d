// The dialog that renames a connected calendar inside Quillmarch.
import { appRequest } from './settings-extra.js';
import { systemZone } from './calendar-target.js';
import { element, failureMessage as message } from './shared.js';

export function renameCalendar(calendar, source) {
  const dialog = element('dialog', 'calendar-name-dialog');
  dialog.setAttribute('aria-label', 'Kalender umbenennen');
  const form = element('form', 'dialog-form');
  form.noValidate = true;
  const name = document.createElement('input');
  name.name = 'name';
  name.required = true;
  name.maxLength = 200;
  name.autocomplete = 'off';
  name.value = String(source?.name ?? '');
  const label = element('label', '', 'Anzeigename in Quillmarch');
  label.append(name);
  const error = element('p', 'form-error');
  error.setAttribute('role', 'alert');
  const cancel = element('button', 'button', 'Abbrechen');
  cancel.type = 'button';
  const save = element('button', 'button primary', 'Speichern');
  save.type = 'submit';
  const footer = element('div', 'dialog-footer');
  footer.append(cancel, save);
  form.append(
    element('h2', '', 'Kalender umbenennen'),
    label,
    element(
      'p',
      'field-hint',
      'Dieser Name gilt nur in Quillmarch. Mit einem Quillmarch-Konto erscheint er auch auf deinen anderen angemeldeten Geräten. Der Kalendername beim Anbieter bleibt unverändert.',
    ),
    error,
    footer,
  );
  dialog.append(form);
  cancel.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (save.disabled) return;
    const trimmed = name.value.trim();
    if (trimmed === '') {
      error.textContent = 'Bitte einen Anzeigenamen eingeben.';
      name.focus();
      return;
    }
    save.disabled = true;
    error.textContent = '';
    try {
      await appRequest('calendar_remote', { operation: 'rename', payload: { id: source.id, name: trimmed, timezone: systemZone() } });
      await calendar.init();
      calendar.render();
      dialog.close();
      calendar.toast('Kalendername in Quillmarch gespeichert.');
    } catch (failure) {
      error.textContent = message(failure);
    } finally {
      save.disabled = false;
    }
  });

  document.body.append(dialog);
  dialog.showModal();
  name.focus();
  return dialog;
}
