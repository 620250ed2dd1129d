#!/usr/bin/env bash
# The new user's walk in the program's real window under Xvfb, in a private network (the mail
# servers sit on the fixed ports the account rules allow) on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/debug}")
exec "$build/tests/window_private_network" \
    dbus-run-session -- /usr/bin/python3 tests/window/walk.py "$build"
