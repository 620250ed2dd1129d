// A stand-in for the reading view inside the real page: it draws the markup the message display
// and the conversation block expect (reader card, content, disclosure, text body, quoted history)
// and binds them exactly as the reading view does. Toasts are recorded in window.__toasts.
export async function installReaderFixture(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    window.__reader = {
      async show(message, { ownAddresses = [], provider = null, conversation = false } = {}) {
        const display = await import('/mail-display.js');
        const threads = await import('/conversation.js');
        const toast = (text, error = false) => window.__toasts.push({ text, error });
        const { text, quoted } = threads.splitQuotedText(message.body ?? '');
        const content = document.getElementById('mail-content');
        content.innerHTML =
          '<article class="reader-card"><div class="reader-content">' +
          `<h1 class="reader-title"></h1>${display.senderDisclosure(message)}` +
          '<div class="message-body"></div>' +
          `${threads.quotedHistory(quoted)}</div></article>`;
        content.querySelector('.reader-title').textContent = message.subject ?? '';
        content.querySelector('.message-body').textContent = text;
        display.bindMailDisplay(message, { ownAddresses, toast });
        if (conversation) {
          threads.bindConversation({
            message,
            provider,
            open: async (row) => {
              window.__opened = (window.__opened ?? []).concat([row.id]);
              if (row.failOpen) throw new Error('Diese Nachricht ist nicht mehr in diesem Ordner.');
            },
          });
        }
      },
      view() {
        const content = document.querySelector('.reader-content');
        if (!content) return null;
        const host = content.querySelector('.message-html');
        const select = content.querySelector('.mail-display-controls select');
        const button = content.querySelector('.mail-images-toggle');
        const quote = content.querySelector(':scope > .thread-quote');
        return {
          controls: Boolean(content.querySelector('.mail-display-controls')),
          mode: select?.value ?? null,
          note: content.querySelector('.mail-display-note')?.textContent ?? null,
          textHidden: content.querySelector('.message-body').hidden,
          quoteHidden: quote ? quote.hidden : null,
          htmlHidden: host ? host.hidden : null,
          html: host?.shadowRoot ? [...host.shadowRoot.childNodes].slice(1).map((node) => node.outerHTML ?? node.textContent).join('') : null,
          imagesButton: button ? (button.hidden ? null : button.textContent) : null,
          disclosureOpen: content.querySelector('.mail-address-details')?.open ?? null,
        };
      },
    };
  });
}
