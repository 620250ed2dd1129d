// The page's content security policy for a given command channel, as the program builds it: the
// one builder is the program's own (app_config), asked through the built test host, so that the
// page tests can never drift from what the program delivers.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../../../', import.meta.url)));

// The test host of the build the page tests belong to (run-tests.sh names the build folder).
export function hostBinary() {
  const build = resolve(root, process.env.QUILL_BUILD_DIR ?? 'build/debug');
  const binary = resolve(build, 'tests/ui_test_host');
  if (!existsSync(binary)) throw new Error(`The test host ${binary} is not built: run make build-debug first.`);
  return binary;
}

const policies = new Map();

export function contentSecurityPolicy(commandChannel) {
  if (!policies.has(commandChannel)) {
    const text = execFileSync(hostBinary(), ['--print-csp', commandChannel], { encoding: 'utf8' });
    policies.set(commandChannel, text.trim());
  }
  return policies.get(commandChannel);
}
