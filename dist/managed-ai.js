// Writing actions run by the cloud account's AI service instead of the user's own AI server: one
// job per action, started with a request id of its own and asked after every 2 seconds until it
// ends or 240 seconds have passed.
import { invoke } from './native.js';

export const managedPollMilliseconds = 2000;
export const managedDeadlineMilliseconds = 240000;
const tooLong = 'Die KI benötigt länger. Bitte später erneut versuchen.';

const wait = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));
const running = (answer) => answer?.status === 'queued' || answer?.status === 'running';

export async function managedGenerate(mode, message, draft, instruction, examples) {
  const requestId = crypto.randomUUID();
  let answer = await invoke('cloud_managed_ai', {
    payload: {
      operation: 'start',
      requestId,
      mode,
      message,
      draft,
      instruction,
      examples: Array.isArray(examples) ? examples : [],
    },
  });
  const deadline = Date.now() + managedDeadlineMilliseconds;
  // One poll at a time: the next is asked only after the previous answered.
  while (running(answer) && Date.now() < deadline) {
    await wait(managedPollMilliseconds);
    answer = await invoke('cloud_managed_ai', { payload: { operation: 'poll', requestId } });
  }
  if (answer?.status !== 'completed' || typeof answer.text !== 'string' || answer.text === '') {
    const error = typeof answer?.error === 'string' && answer.error !== '' ? answer.error : tooLong;
    throw new Error(error);
  }
  return answer.text;
}
