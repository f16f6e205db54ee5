#!/bin/sh
# Runs a test program alone in a fresh network namespace whose only interface
# is the loopback one, so that fixed ports (WebDriver's, the launcher's, the
# vendor's 127.0.0.1:80) collide with nothing on the machine. Where no
# namespace can be made (not root), the program runs as it is and its tests
# skip.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && LAUNCHER_TEST_NETNS=1 exec "$@"' -- "$@"
fi
exec "$@"
