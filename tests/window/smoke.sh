#!/usr/bin/env bash
# The window smoke test on a private session bus (single instance, tray menu, notifications).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/debug}")
exec dbus-run-session -- /usr/bin/python3 tests/window/smoke.py "$build"
