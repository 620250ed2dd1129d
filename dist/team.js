// Shared (team) mailboxes of the cloud account.
import { invoke } from './native.js';

// One payload to the account server's team endpoint; the reply comes back unchanged.
export function teamRequest(payload) {
  return invoke('cloud_team', { payload });
}
