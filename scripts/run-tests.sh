#!/usr/bin/env bash
# Runs every test suite against the given build folder and fails when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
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
