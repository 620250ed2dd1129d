// The device unlock method of this installation.
import { invoke } from './native.js';

const passwordOnly = () => ({ supported: false, mode: 'password' });

// The desktop always answers "not supported"; no answer or a failure counts the same.
export async function unlockStatus() {
  try {
    const status = await invoke('device_unlock_status');
    return status !== null && typeof status === 'object' ? status : passwordOnly();
  } catch {
    return passwordOnly();
  }
}
