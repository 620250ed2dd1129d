#!/usr/bin/env bash
# Layers run one way: platform/ at the bottom, then profile/ and store/, then the subsystems,
# app/ at the top. Fails when a module includes a header of a higher layer.
set -uo pipefail
cd "$(dirname "$0")/.."
rank() {
    case $1 in
        platform) echo 0 ;;
        profile | store) echo 1 ;;
        app) echo 3 ;;
        *) echo 2 ;;
    esac
}
status=0
while IFS= read -r file; do
    own=$(echo "$file" | cut -d/ -f2)
    while IFS= read -r inc; do
        [ -d "src/$inc" ] || continue
        if [ "$(rank "$inc")" -gt "$(rank "$own")" ]; then
            echo "check-layers: $file includes $inc/ (a higher layer)" >&2
            status=1
        fi
    done < <(grep -o '^#include "[a-z_]*/' "$file" | cut -d'"' -f2 | tr -d /)
done < <(find src -mindepth 2 \( -name '*.hpp' -o -name '*.cpp' \) | sort)
loose=$(find src -maxdepth 1 -type f ! -name main.cpp)
if [ -n "$loose" ]; then
    echo "check-layers: files at the top of src/ belong in a subsystem folder: $loose" >&2
    status=1
fi
exit $status
