#!/bin/sh
# Courier-IMAP for one test, in the mount and PID namespaces that unshare gave this shell: the
# unpacked packages (scripts/courier-unpack.sh) are laid over /usr, the state folder's etc/ over
# /etc (Courier reads /etc/courier/authdaemonrc and its userdb there), and a private /run holds
# the authdaemon socket. Nothing outside the state folder changes. Every process ends with the
# namespace when the fixture kills it.
#   run.sh <unpacked folder> <state folder> <IMAPS port>
set -eu
root=$1
state=$2
port=$3

mount -t overlay overlay -o "lowerdir=/etc,upperdir=$state/etc,workdir=$state/etc-work" /etc
mount -t overlay overlay -o "lowerdir=$root/root/usr:/usr" /usr
mount -t tmpfs tmpfs /run
mkdir -p /run/courier/authdaemon

makeuserdb
/usr/lib/courier/courier-authlib/authdaemond &
i=0
while [ ! -S /run/courier/authdaemon/socket ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "authdaemond did not start" >&2; exit 1; }
    sleep 0.05
done

# The settings of Debian's /etc/courier/imapd and imapd-ssl, TLS from the first byte.
export IMAP_TLS=1 TLS_CERTFILE="$state/imapd.pem" TLS_VERIFYPEER=NONE TLS_CACHEFILE=
export IMAP_CAPABILITY="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES SORT QUOTA IDLE"
export IMAP_CAPABILITY_TLS="$IMAP_CAPABILITY AUTH=PLAIN"
export IMAP_KEYWORDS=1 IMAP_ACL=1 IMAP_IDLE_TIMEOUT=60 IMAP_ENHANCEDIDLE=0 IMAP_UMASK=022
export IMAP_USELOCKS=1 IMAP_MAILBOX_SANITY_CHECK=1 IMAP_TRASHFOLDERNAME=Trash IMAP_EMPTYTRASH=
export IMAP_MOVE_EXPUNGE_TO_TRASH=0 IMAP_SHAREDINDEXFILE="$state/shared-index" MAILDIRPATH=Maildir
exec /usr/sbin/couriertcpd -address=127.0.0.1 -maxprocs=40 -maxperip=40 -nodnslookup \
    -noidentlookup "$port" \
    /usr/bin/couriertls -server -tcpd /usr/lib/courier/courier/imaplogin /usr/bin/imapd Maildir
