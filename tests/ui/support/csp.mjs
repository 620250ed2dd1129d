// The page's content security policy, directive by directive, as the program delivers it.
// The only variable part is the origin of the host's command channel.
export function contentSecurityPolicy(commandChannel) {
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob: https:",
    `connect-src ipc: ${commandChannel}`,
    "object-src 'none'",
    "base-uri 'self'",
    "frame-src 'none'",
    "form-action 'none'",
  ].join('; ');
}
