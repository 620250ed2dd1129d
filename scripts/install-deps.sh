#!/usr/bin/env bash
# Installs what building, running and testing Quillmarch needs on Debian 12: the Debian packages
# (one apt-get update first, only when something is missing) and the npm packages of the page
# tests from the committed lock file. Quiet when everything is present; loud and non-zero when
# something cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    # build
    build-essential cmake ninja-build ccache pkg-config clang-format clang libclang-rt-14-dev
    brotli esbuild
    # libraries
    libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libayatana-appindicator3-dev libnotify-dev
    libfontconfig-dev
    libasio-dev libcurl4-openssl-dev libssl-dev libgmime-3.0-dev libxml2-dev libicu-dev
    libgsf-1-dev libcctz-dev tzdata nlohmann-json3-dev libsodium-dev libsqlite3-dev
    libsecret-1-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    openssl dovecot-core dovecot-imapd python3 python3-aiosmtpd radicale python3-tz tnef
    xvfb xauth x11-apps x11-utils xdotool imagemagick dbus dbus-x11 gnome-keyring chromium iproute2 util-linux sqlite3
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/quill-apt.log 2>&1; then
        cat /tmp/quill-apt.log >&2
        echo "install-deps: apt-get could not install: ${missing[*]}" >&2
        exit 1
    fi
    # Services that the packages would start are not used: the tests start their own peers.
    for p in "${missing[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        if [ "$status" != "installed" ]; then
            echo "install-deps: package $p is still missing" >&2
            exit 1
        fi
    done
fi

# Courier-IMAP, the second IMAP peer of the tests: unpacked apart, since its packages conflict
# with dovecot-imapd's files (kept in a cache folder; nothing to do when it is there).
scripts/courier-unpack.sh >/dev/null

# npm packages of the page tests, reinstalled only when the lock file changed.
if [ -f package-lock.json ]; then
    stamp=node_modules/.quill-lock.sha256
    want=$(sha256sum package-lock.json | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
        echo "install-deps: installing npm packages"
        if ! npm ci --no-audit --no-fund --loglevel=error >/tmp/quill-npm.log 2>&1; then
            cat /tmp/quill-npm.log >&2
            echo "install-deps: npm ci failed" >&2
            exit 1
        fi
        echo "$want" >"$stamp"
    fi
fi

# The page's vendored libraries come from the npm packages above.
scripts/copy-vendor.sh
