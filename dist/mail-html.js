// Received HTML is never shown as it came: it is parsed inert and rebuilt, node by node, from an
// allow-list of passive markup into new nodes of the page's own document.

const htmlNamespace = 'http://www.w3.org/1999/xhtml';

const rebuilt = new Set([
  'a', 'abbr', 'b', 'bdi', 'bdo', 'blockquote', 'br', 'caption', 'center', 'code', 'col', 'colgroup', 'dd',
  'del', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'font', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'i', 'ins', 'li', 'ol', 'p', 'pre', 's', 'small', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td',
  'tfoot', 'th', 'thead', 'tr', 'u', 'ul',
]);

const dropped = new Set([
  'script', 'style', 'link', 'meta', 'base', 'title', 'head', 'iframe', 'frame', 'frameset', 'object',
  'embed', 'applet', 'svg', 'math', 'template', 'noscript', 'form', 'input', 'button', 'select', 'textarea',
  'audio', 'video', 'source', 'track', 'canvas',
]);

const colour = /^(#[0-9a-f]{3,8}|[a-z]+|rgba?\([0-9\s.,%]*\))$/i;
const styleGrammar = {
  color: colour,
  'background-color': colour,
  'font-weight': /^(normal|bold|[1-9]00)$/,
  'font-style': /^(normal|italic|oblique)$/,
  'font-size': /^(\d{1,2}(\.\d+)?(px|pt)|[0-2](\.\d+)?em)$/,
  'text-align': /^(left|right|center|justify|start|end)$/,
  'text-decoration': /^(none|underline|line-through)$/,
  'white-space': /^(normal|pre-wrap|pre-line)$/,
};

const nodeBudget = 50000;
const depthBudget = 100;
const reservedSuffixes = ['localhost', 'local', 'internal', 'lan', 'localdomain', 'home.arpa'];

// An address a link may carry: absolute http or https without user name or password, normalised.
export function usableLinkAddress(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

const hostName = (name) => String(name ?? '').toLowerCase().replace(/\.$/, '');

// An image address that may load: https from a public, dotted host name that is not our own.
export function remoteImageAddress(text) {
  const address = usableLinkAddress(text);
  if (address === null) return null;
  const url = new URL(address);
  if (url.protocol !== 'https:') return null;
  const host = hostName(url.hostname);
  if (host === hostName(globalThis.location?.hostname)) return null;
  if (!host.includes('.') || /^[\d.]+$/.test(host) || host.includes(':')) return null;
  if (reservedSuffixes.some((suffix) => host === suffix || host.endsWith(`.${suffix}`))) return null;
  return address;
}

function copyStyles(source, target) {
  const style = source.style;
  if (!style) return;
  for (const [property, grammar] of Object.entries(styleGrammar)) {
    const value = style.getPropertyValue(property).trim();
    if (value !== '' && grammar.test(value)) target.style.setProperty(property, value);
  }
}

function copyAttributes(source, target, name) {
  const title = source.getAttribute('title');
  if (title !== null) target.setAttribute('title', title);
  const dir = source.getAttribute('dir');
  if (dir === 'ltr' || dir === 'rtl' || dir === 'auto') target.setAttribute('dir', dir);
  if (name === 'td' || name === 'th') {
    for (const span of ['colspan', 'rowspan']) {
      const value = source.getAttribute(span);
      if (value !== null && /^[1-9]\d?$/.test(value)) target.setAttribute(span, value);
    }
  }
  if (name === 'ol') {
    const start = source.getAttribute('start');
    if (start !== null && /^\d{1,4}$/.test(start)) target.start = Number(start);
  }
}

function imageReplacement(source, remoteImages) {
  const address = remoteImageAddress(source.getAttribute('src'));
  const alt = source.getAttribute('alt');
  if (address !== null && remoteImages) {
    const image = document.createElement('img');
    image.className = 'remote-mail-image';
    image.referrerPolicy = 'no-referrer';
    image.decoding = 'async';
    image.alt = alt ? alt : 'Externes Bild';
    for (const size of ['width', 'height']) {
      const value = source.getAttribute(size);
      if (value !== null && /^[1-9]\d{0,3}$/.test(value)) image.setAttribute(size, value);
    }
    // Only now may the request start: after the referrer policy is in place.
    image.src = address;
    return image;
  }
  const placeholder = document.createElement('span');
  placeholder.className = address !== null ? 'blocked-image remote-mail-image' : 'blocked-image';
  const text = String(alt ?? '').trim();
  placeholder.textContent = text !== '' ? `[Bild: ${text}]` : '[Bild nicht geladen]';
  return placeholder;
}

function rebuildElement(source, name, links) {
  const element = document.createElement(name === 'font' ? 'span' : name);
  copyStyles(source, element);
  copyAttributes(source, element, name);
  if (name === 'a') {
    const address = links ? usableLinkAddress(source.getAttribute('href')) : null;
    if (address !== null) {
      element.href = address;
      element.target = '_blank';
      element.rel = 'noopener noreferrer';
      element.referrerPolicy = 'no-referrer';
      element.title = address;
    }
  }
  return element;
}

// The rebuilt content of a mail's HTML as a new fragment of the page's document.
export function sanitizedMailHtml(html, options = {}) {
  const remoteImages = options.remoteImages === true;
  const links = options.links !== false;
  // A template's content is inert: it loads nothing and runs nothing while we read it.
  const template = document.createElement('template');
  template.innerHTML = String(html ?? '');
  const result = document.createDocumentFragment();

  let visited = 0;
  // Depth-first without recursion: each entry is a source node, its level and where it goes.
  const stack = [];
  const pushChildren = (parent, level, target) => {
    const children = parent.childNodes;
    for (let index = children.length - 1; index >= 0; index -= 1) stack.push([children[index], level, target]);
  };
  pushChildren(template.content, 0, result);

  while (stack.length > 0) {
    const [node, level, target] = stack.pop();
    visited += 1;
    // Past a budget the node and its subtree are skipped, but the walk goes on with what follows.
    if (visited > nodeBudget || level > depthBudget) continue;
    if (node.nodeType === Node.TEXT_NODE) {
      target.append(document.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    if (node.namespaceURI !== htmlNamespace) continue;
    const name = node.localName;
    if (dropped.has(name)) continue;
    if (name === 'img') {
      target.append(imageReplacement(node, remoteImages));
      continue;
    }
    if (rebuilt.has(name)) {
      const element = rebuildElement(node, name, links);
      target.append(element);
      pushChildren(node, level + 1, element);
    } else {
      pushChildren(node, level + 1, target);
    }
  }
  return result;
}

// sans-serif, which the window maps to the desktop's interface font, as the style sheet does.
const mailStyle = `
:host { display: block; color: #35415a; font: 14px/1.7 sans-serif; overflow-wrap: anywhere; }
* { box-sizing: border-box; max-width: 100%; }
p { margin: 0 0 1em; }
h1, h2, h3, h4, h5, h6 { line-height: 1.35; }
table { border-collapse: collapse; }
td, th { padding: 4px 8px; vertical-align: top; }
table, pre { display: block; overflow-x: auto; }
pre { white-space: pre-wrap; }
blockquote { margin: 1em 0 1em 1em; padding-left: 1em; border-left: 2px solid #ccd4e3; }
a[href] { color: #435dba; }
.blocked-image { color: #748099; font-size: 12px; }
ul, ol { padding-left: 1.8em; }
img { height: auto; }
`;

// Shows the rebuilt HTML in the host's own shadow root, apart from the application's styles.
export function renderMailHtml(host, html, options = {}) {
  const root = host.shadowRoot ?? host.attachShadow({ mode: 'open' });
  const style = document.createElement('style');
  style.textContent = mailStyle;
  root.replaceChildren(style, sanitizedMailHtml(html, options));
  return root;
}
