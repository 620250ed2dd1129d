// Node's WHATWG URL class as the oracle of the URL tests: reads a JSON array of [input, base]
// pairs (base null for none) from standard input and writes, for each pair, null when node
// refuses it, else the parts as the URL class gives them.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(0, 'utf8'));
const results = cases.map(([input, base]) => {
    let url;
    try {
        url = base === null ? new URL(input) : new URL(input, base);
    } catch {
        return null;
    }
    const { href, protocol, username, password, hostname, port, pathname, search, hash } = url;
    return { href, protocol, username, password, hostname, port, pathname, search, hash };
});
process.stdout.write(JSON.stringify(results));
