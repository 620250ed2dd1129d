#!/usr/bin/env bash
# Places the page's vendored libraries from node_modules into dist/vendor/ (the QR decoder jsQR
# and its licence text). Copies only what differs, so it is quiet and cheap on every run.
set -euo pipefail
cd "$(dirname "$0")/.."

copy() {
    local from=$1 to=$2
    if [ ! -f "$from" ]; then
        echo "copy-vendor: $from is missing (run npm ci)" >&2
        exit 1
    fi
    if ! cmp -s "$from" "$to"; then
        mkdir -p "$(dirname "$to")"
        cp "$from" "$to"
    fi
}

copy node_modules/jsqr/dist/jsQR.js dist/vendor/jsQR.js
copy node_modules/jsqr/LICENSE dist/vendor/jsQR-LICENSE.txt
