// Messages for the real mail server, from the same description the fake mail world takes
// ({ from, to, cc, replyTo, subject, date, body, bodyHtml, attachments, messageId, inReplyTo,
// references }), and the few header reads the tests need of what the server holds.
import { randomUUID } from 'node:crypto';

const crlf = '\r\n';
const printable = /^[\x20-\x7e]*$/;

// Encoded words (RFC 2047) of at most 45 bytes of UTF-8 each, so that no word passes 75 characters.
function encodedWords(text) {
  if (printable.test(text)) return text;
  const words = [];
  let chunk = '';
  for (const character of text) {
    if (Buffer.byteLength(chunk + character) > 45) {
      words.push(chunk);
      chunk = '';
    }
    chunk += character;
  }
  if (chunk) words.push(chunk);
  return words.map((word) => `=?UTF-8?B?${Buffer.from(word).toString('base64')}?=`).join(`${crlf} `);
}

function phrase(name) {
  if (!printable.test(name)) return encodedWords(name);
  return /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~ ]*$/.test(name) ? name : `"${name.replace(/["\\]/g, '\\$&')}"`;
}

function mailbox(entry) {
  const address = String(entry?.address ?? '');
  const name = String(entry?.name ?? '');
  return name ? `${phrase(name)} <${address}>` : address;
}

const mailboxes = (entries) => (Array.isArray(entries) ? entries : entries ? [entries] : []).filter((entry) => entry?.address).map(mailbox);

const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (number) => String(number).padStart(2, '0');
const clock = (date) => `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}:${two(date.getUTCSeconds())}`;

// RFC 5322 and IMAP's internal date form, both in UTC.
const headerDate = (date) =>
  `${days[date.getUTCDay()]}, ${date.getUTCDate()} ${months[date.getUTCMonth()]} ${date.getUTCFullYear()} ${clock(date)} +0000`;
const internalDate = (date) => `${two(date.getUTCDate())}-${months[date.getUTCMonth()]}-${date.getUTCFullYear()} ${clock(date)} +0000`;

const lines = (text) => String(text ?? '').replace(/\r\n?/g, '\n').split('\n').join(crlf);
const base64Lines = (buffer) => (buffer.toString('base64').match(/.{1,76}/g) ?? ['']).join(crlf);

function filenameParameter(name) {
  if (printable.test(name) && !/["\\]/.test(name)) return `filename="${name}"`;
  return `filename*=UTF-8''${encodeURIComponent(name)}`;
}

function textPart(type, text) {
  return [`Content-Type: ${type}; charset=utf-8`, 'Content-Transfer-Encoding: 8bit', '', lines(text)].join(crlf);
}

function multipart(subtype, parts) {
  const boundary = `=_quill_${randomUUID()}`;
  const body = parts.map((part) => `--${boundary}${crlf}${part}`).join(crlf) + `${crlf}--${boundary}--${crlf}`;
  return { type: `multipart/${subtype}; boundary="${boundary}"`, body };
}

// The message text and the internal date for the server's APPEND.
export function buildMessage(message) {
  const date = new Date(message.date ?? Date.now());
  const headers = [
    `From: ${mailboxes(message.from).join(', ')}`,
    `Date: ${headerDate(date)}`,
    `Subject: ${encodedWords(String(message.subject ?? ''))}`,
    `Message-ID: ${message.messageId ?? `<${randomUUID()}@quill.test>`}`,
    'MIME-Version: 1.0',
  ];
  const to = mailboxes(message.to);
  const cc = mailboxes(message.cc);
  const replyTo = mailboxes(message.replyTo);
  if (to.length) headers.push(`To: ${to.join(', ')}`);
  if (cc.length) headers.push(`Cc: ${cc.join(', ')}`);
  if (replyTo.length) headers.push(`Reply-To: ${replyTo.join(', ')}`);
  if (message.inReplyTo) headers.push(`In-Reply-To: ${message.inReplyTo}`);
  if (Array.isArray(message.references) && message.references.length) headers.push(`References: ${message.references.join(' ')}`);

  let content = textPart('text/plain', message.body);
  if (typeof message.bodyHtml === 'string') {
    const alternative = multipart('alternative', [textPart('text/plain', message.body), textPart('text/html', message.bodyHtml)]);
    content = `Content-Type: ${alternative.type}${crlf}${crlf}${alternative.body}`;
  }
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  if (attachments.length) {
    const parts = attachments.map((attachment) =>
      [
        `Content-Type: ${attachment.contentType ?? 'application/octet-stream'}`,
        'Content-Transfer-Encoding: base64',
        `Content-Disposition: attachment; ${filenameParameter(String(attachment.filename ?? 'Anhang'))}`,
        '',
        base64Lines(Buffer.from(attachment.base64 ?? '', 'base64')),
      ].join(crlf),
    );
    const mixed = multipart('mixed', [content, ...parts]);
    content = `Content-Type: ${mixed.type}${crlf}${crlf}${mixed.body}`;
  }
  return { rfc822: `${headers.join(crlf)}${crlf}${content}`, internalDate: internalDate(date) };
}

// The decoded value of one header of a stored message (unfolded; encoded words decoded), or ''.
export function headerValue(text, name) {
  const head = String(text).replace(/\r\n?/g, '\n').split('\n\n', 1)[0];
  const unfolded = head.replace(/\n[ \t]+/g, ' ');
  const wanted = name.toLowerCase();
  for (const line of unfolded.split('\n')) {
    const colon = line.indexOf(':');
    if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === wanted) return decodeWords(line.slice(colon + 1).trim());
  }
  return '';
}

function decodeWords(value) {
  const word = /=\?([^?]+)\?([BbQq])\?([^?]*)\?=/g;
  // White space between two encoded words is not part of the text.
  const joined = value.replace(/(=\?[^?]+\?[BbQq]\?[^?]*\?=)\s+(?==\?)/g, '$1');
  return joined.replace(word, (_, charset, encoding, data) => {
    const bytes =
      encoding.toUpperCase() === 'B'
        ? Buffer.from(data, 'base64')
        : Buffer.from(data.replace(/_/g, ' ').replace(/=([0-9A-Fa-f]{2})/g, (__, hex) => String.fromCharCode(parseInt(hex, 16))), 'latin1');
    try {
      return new TextDecoder(charset.split('*')[0]).decode(bytes);
    } catch {
      return bytes.toString('utf8');
    }
  });
}
