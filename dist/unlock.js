// The device unlock method of this installation.
import { invoke } from './native.js';

export const passwordOnly = () => ({ supported: false, mode: 'password' });

// The desktop always answers "not supported"; no answer or a failure counts the same.
export async function unlockStatus() {
  try {
    const status = await invoke('device_unlock_status');
    return status !== null && typeof status === 'object' ? status : passwordOnly();
  } catch {
    return passwordOnly();
  }
}

// The unlock-method panel exists only where a device method does (the mobile build); the desktop
// always reports none, so here the status is asked and nothing is drawn.
export async function unlockSettings() {
  await unlockStatus();
}
