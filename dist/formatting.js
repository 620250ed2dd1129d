// A light markup for typed and generated text: paragraphs, lists, headings, quotes, code and
// emphasis. Everything else in the text is escaped, so no markup, link or image can come from it.
import { escapeHtml } from './shared.js';

const fence = /^\s*```/;
const listItem = /^\s*(?:([-+*•])|(\d+)[.)])\s+(.*)$/;
const heading = /^(#{1,6})\s+(.+)$/;

const codeSpan = /(`+)([^`\n]+)\1(?!`)/y;
const strongSpan = /(\*\*|__)(.+?)\1/y;
const emStar = /\*([^*]+)\*/y;
const emUnderscore = /_([^_]+)_/y;

function inline(line) {
  let html = '';
  let plain = '';
  let index = 0;
  const flush = () => {
    html += escapeHtml(plain);
    plain = '';
  };
  const at = (pattern) => {
    pattern.lastIndex = index;
    return pattern.exec(line);
  };
  while (index < line.length) {
    const character = line[index];
    let match = null;
    let tag = '';
    // A code span starts only with a whole run of backticks.
    if (character === '`' && line[index - 1] !== '`' && (match = at(codeSpan))) tag = 'code';
    else if ((character === '*' || character === '_') && (match = at(strongSpan))) tag = 'strong';
    else if (character === '*' && (match = at(emStar))) tag = 'em';
    else if (character === '_' && (match = at(emUnderscore))) tag = 'em';
    if (match) {
      flush();
      const inner = tag === 'code' || tag === 'strong' ? match[2] : match[1];
      html += `<${tag}>${escapeHtml(inner)}</${tag}>`;
      index += match[0].length;
    } else {
      plain += character;
      index += 1;
    }
  }
  flush();
  return html;
}

export function formatMail(text = '') {
  const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
  let html = '';
  let paragraph = null;
  let list = null;
  let code = null;

  const finishParagraph = () => {
    if (paragraph) html += `<p style="margin:0 0 1em">${paragraph.map(inline).join('<br>')}</p>`;
    paragraph = null;
  };
  const finishList = () => {
    if (list) {
      const items = list.items.map((item) => `<li>${inline(item)}</li>`).join('');
      if (list.kind === 'ul') html += `<ul>${items}</ul>`;
      else html += `<ol${list.start === '0' ? '' : ` start="${list.start}"`}>${items}</ol>`;
    }
    list = null;
  };
  const finishCode = () => {
    html += `<pre>${code.map(escapeHtml).join('\n')}</pre>`;
    code = null;
  };

  for (const line of lines) {
    if (fence.test(line)) {
      if (code) {
        finishCode();
      } else {
        finishParagraph();
        finishList();
        code = [];
      }
      continue;
    }
    if (code) {
      code.push(line);
      continue;
    }
    if (line.trim() === '') {
      finishParagraph();
      finishList();
      continue;
    }
    const item = listItem.exec(line);
    if (item) {
      finishParagraph();
      const kind = item[1] !== undefined ? 'ul' : 'ol';
      if (!list || list.kind !== kind) {
        finishList();
        list = { kind, start: kind === 'ol' ? item[2].replace(/^0+(?=\d)/, '') : '', items: [] };
      }
      list.items.push(item[3]);
      continue;
    }
    finishList();
    const title = heading.exec(line);
    if (title) {
      finishParagraph();
      const level = title[1].length;
      html += `<h${level}>${inline(title[2])}</h${level}>`;
      continue;
    }
    if (line.startsWith('>')) {
      finishParagraph();
      html += `<blockquote style="margin:0 0 0 1em;border-left:2px solid #ccc;padding-left:1em">${inline(line.slice(1).replace(/^\s/, ''))}</blockquote>`;
      continue;
    }
    (paragraph ??= []).push(line);
  }
  finishParagraph();
  finishList();
  if (code) finishCode();
  return html;
}

const placeholder =
  /\[(?:Ihr Name|Ihr vollständiger Name|Dein Name|Dein vollständiger Name|Your name|Your full name|Vorname Nachname)\](?=(?:\*\*|__)?\s*$)/i;

// Fills a name placeholder that closes a generated reply; one anywhere else stays.
export function personalizeReply(text = '', name = '') {
  const value = String(text ?? '');
  const own = String(name ?? '').trim();
  if (own === '') return value;
  return value.replace(placeholder, () => own);
}
