// Thunderbird "Export for Mobile" codes for the import tests, drawn as PNG images with npm's qrcode
// and read back in the page by the vendored jsQR.
import QRCode from 'qrcode';

// An incoming server: [protocol, host, port, security, authentication, user, account name, password].
export const imap = ({ host, port = 993, security = 3, auth = 1, username, name = '', password = '' }) => [0, host, port, security, auth, username, name, password];

// An identity group: [[outgoing server], [address, name], ...].
export const group = ({ host, port = 587, security = 2, auth = 1, username, password = '' }, ...identities) => [
  [0, host, port, security, auth, username, password],
  ...identities.map(({ email, name = '' }) => [email, name]),
];

// The text of one code: version 1, its position and the accounts' pairs.
export const code = (number, total, ...accounts) => JSON.stringify([1, [number, total], ...accounts.flat()]);

// An account as the fake world's account form values give it.
export const accountPair = (config, extra = {}) => [
  imap({ host: config.imapHost, port: config.imapPort, username: config.username, password: config.password, name: extra.label ?? '' }),
  [group({ host: config.smtpHost, port: config.smtpPort, security: config.smtpPort === 465 ? 3 : 2, username: config.username, password: extra.smtpPassword ?? '' }, { email: config.email, name: config.name })],
];

export function qrPng(text, scale = 4) {
  return QRCode.toBuffer(text, { type: 'png', errorCorrectionLevel: 'M', margin: 4, scale });
}

export const pngFile = (buffer, name = 'code.png') => ({ name, mimeType: 'image/png', buffer });
