// Reads "label hex" lines and writes, per line, the UTF-8 of node's TextDecoder output in hex,
// "ERR" when node refuses the label, so that the native decoder can be compared with it.
// A line "label" alone asks for the encoding name the label resolves to.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
    const [label, hex] = line.split(' ');
    let decoder;
    try {
        decoder = new TextDecoder(decodeURIComponent(label), { ignoreBOM: true });
    } catch {
        out.push('ERR');
        continue;
    }
    if (hex === undefined) {
        out.push(decoder.encoding);
        continue;
    }
    const text = decoder.decode(Buffer.from(hex, 'hex'));
    out.push(Buffer.from(text, 'utf8').toString('hex') || '-');
}
process.stdout.write(out.join('\n') + '\n');
