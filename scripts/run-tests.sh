#!/usr/bin/env bash
# Runs every test suite against the given build folder and fails when any of them fails; with a
# second folder, the fuzz targets built there run once over their corpora as well.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
fuzz=${2:-}
status=0

# The layers of src/ run one way.
if ! scripts/check-layers.sh; then
    status=1
fi

# Native tests (unit and integration) on a private session bus, so that keyring and
# single-instance tests never meet the developer's own session.
if ! dbus-run-session -- ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600; then
    status=1
fi

# Each fuzz target once over every input of tests/fuzz/corpus/<name>, nothing mutated or written.
if [ -n "$fuzz" ]; then
    shopt -s nullglob
    targets=("$fuzz"/tests/fuzz/*_fuzz)
    if [ ${#targets[@]} -eq 0 ]; then
        echo "run-tests: no fuzz targets in $fuzz" >&2
        status=1
    fi
    for target in "${targets[@]}"; do
        name=$(basename "$target" _fuzz)
        inputs=(tests/fuzz/corpus/"$name"/*)
        if [ ${#inputs[@]} -eq 0 ]; then
            echo "run-tests: no corpus for $name in tests/fuzz/corpus/$name" >&2
            status=1
            continue
        fi
        if output=$("$target" "${inputs[@]}" 2>&1); then
            echo "fuzz target $name: ${#inputs[@]} inputs passed"
        else
            echo "$output" >&2
            echo "run-tests: fuzz target $name failed" >&2
            status=1
        fi
    done
    shopt -u nullglob
fi

# Page tests: node's test runner with playwright-core driving Debian's Chromium.
if compgen -G "tests/ui/*.test.mjs" >/dev/null; then
    if ! QUILL_BUILD_DIR="$build" node --test --test-concurrency=2 tests/ui/; then
        status=1
    fi
    # The new user's walk once more against the real program side: the UI test host with the
    # dispatcher, Dovecot and the SMTP sink.
    if ! QUILL_UI_WORLD=host QUILL_BUILD_DIR="$build" node --test tests/ui/page-walk.test.mjs; then
        status=1
    fi
fi

# The window smoke test: the built program in a real window under Xvfb.
if [ -x tests/window/smoke.sh ]; then
    if ! tests/window/smoke.sh "$build"; then
        status=1
    fi
fi
# The new user's walk in the program's real window, against Dovecot and the SMTP sink.
if [ -x tests/window/walk.sh ]; then
    if ! tests/window/walk.sh "$build"; then
        status=1
    fi
fi

if [ $status -ne 0 ]; then
    echo "run-tests: FAILED" >&2
else
    echo "run-tests: all suites passed"
fi
exit $status
