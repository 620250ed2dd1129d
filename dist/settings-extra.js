// Settings that travel through the core operation router.
import { invoke } from './native.js';

export function appRequest(operation, payload = {}) {
  return invoke('app_request', { operation, payload });
}
