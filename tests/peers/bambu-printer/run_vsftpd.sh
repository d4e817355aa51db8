#!/bin/sh
# Runs vsftpd with the generated files in $1, inside a private mount namespace made by the
# launcher (`unshare --mount`): the test's passwd, shadow, group and PAM service are bind-mounted
# over the system's for this process tree only; the system's files are never changed.
set -e
dir=$1
mount --bind "$dir/etc/passwd" /etc/passwd
mount --bind "$dir/etc/shadow" /etc/shadow
mount --bind "$dir/etc/group" /etc/group
mount --bind "$dir/pam.d" /etc/pam.d
exec /usr/sbin/vsftpd "$dir/vsftpd.conf"
