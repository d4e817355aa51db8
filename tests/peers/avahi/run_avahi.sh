#!/bin/sh
# Runs avahi-daemon with its own configuration and runtime folders, without D-Bus. Meant to run
# inside a network namespace created by a test (`ip netns exec NS unshare -m run_avahi.sh ...` or
# under `ip netns exec`, which already gives the process its own mount namespace):
#   run_avahi.sh CONFIG_DIR RUNTIME_DIR
# CONFIG_DIR holds avahi-daemon.conf, hosts and services/*.service; it is mounted over /etc/avahi
# and RUNTIME_DIR over /run for this process only, so nothing of the machine's own avahi setup is
# read or changed.
set -eu
config_dir=$1
runtime_dir=$2
mount --make-rprivate /
mount --bind "$config_dir" /etc/avahi
mount --bind "$runtime_dir" /run
exec avahi-daemon -f /etc/avahi/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title
