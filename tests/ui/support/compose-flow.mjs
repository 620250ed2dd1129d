// Steps of writing a message that work only through the composer dialog itself, as a user does
// it, so that the same flow runs against a fake command channel here and against the program's
// own side (SMTP sink and Dovecot) once the page is wired to it.
export const composer = '#composer';

export async function fillComposer(page, { to, cc, subject, body } = {}) {
  if (to !== undefined) await page.fill(`${composer} [name=to]`, to);
  if (cc !== undefined) await page.fill(`${composer} [name=cc]`, cc);
  if (subject !== undefined) await page.fill(`${composer} [name=subject]`, subject);
  if (body !== undefined) await page.fill(`${composer} [name=body]`, body);
}

// files: [{ name, mimeType, buffer }]
export async function attachFiles(page, files) {
  await page.setInputFiles(`${composer} .compose-attachments input[type=file]`, files);
}

export async function attachmentNames(page) {
  return page.$$eval(`${composer} .attachment-list .attachment span`, (items) => items.map((item) => item.textContent));
}

export async function removeAttachment(page, name) {
  await page.click(`${composer} .attachment-list button[aria-label="${name} entfernen"]`);
}

export async function composerError(page) {
  return page.textContent(`${composer} #compose-error`);
}

// Clicks the send button and waits until the dialog closed or showed a sentence in its error line.
export async function sendComposer(page, { draft = false } = {}) {
  await page.click(draft ? `${composer} #save-draft` : `${composer} [type=submit]`);
  await page.waitForFunction(
    (selector) => {
      const dialog = document.querySelector(selector);
      const buttons = [...dialog.querySelectorAll('button')];
      return !dialog.open || (dialog.querySelector('#compose-error').textContent !== '' && buttons.every((button) => !button.disabled));
    },
    composer,
  );
  return page.evaluate((selector) => document.querySelector(selector).open, composer);
}

export async function toastText(page) {
  await page.waitForSelector('#toast:not([hidden])');
  return page.evaluate(() => ({ text: document.getElementById('toast').textContent, error: document.getElementById('toast').classList.contains('error') }));
}
