#!/usr/bin/env bash
# Unpacks Debian's Courier-IMAP into a private folder for the tests: its packages conflict with
# dovecot-imapd's files in one installation, so they are never installed. The files are fetched
# with apt-get download and laid out with dpkg-deb -x; the test peer mounts them over /usr in a
# mount namespace of its own (tests/peers/courier/run.sh). Prints the folder. Idempotent: a
# finished folder is kept until the package list below changes.
set -euo pipefail

packages=(
    courier-imap courier-base courier-authlib courier-authlib-userdb
    libcourier-unicode4 libgamin0 gamin libidn12 libltdl7 libpcre3
)

cache="${QUILL_PEER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmarch-test-peers}"
want=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)
dir="$cache/courier-$want"
if [ -f "$dir/.complete" ]; then
    echo "$dir"
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.courier-XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/root"
# apt's sandbox user cannot write into a private folder.
download() {
    (cd "$work/debs" && apt-get download -q -o APT::Sandbox::User=root "${packages[@]}" \
        >"$work/download.log" 2>&1)
}
if ! download; then
    # Images often come without package lists: fetch them once and try again.
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >/dev/null 2>&1 || true
    if ! download; then
        cat "$work/download.log" >&2
        echo "courier-unpack: apt-get download failed" >&2
        exit 1
    fi
fi
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
rm -rf "$work/root/usr/share/doc" "$work/root/usr/share/man"
touch "$work/.complete"
# Another run may have finished first; either folder is the same.
if mv -T "$work" "$dir" 2>/dev/null; then
    trap - EXIT
elif [ ! -f "$dir/.complete" ]; then
    echo "courier-unpack: cannot move into $dir" >&2
    exit 1
fi
echo "$dir"
