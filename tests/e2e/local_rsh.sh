#!/bin/sh
# A remote shell for tests: drops its options and the host name and runs the
# command here, as a real remote shell would on the far machine.
while [ $# -gt 0 ]; do
  case "$1" in
    -l|-p) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift  # the host
# Like a real remote shell, the words are joined and parsed by a shell again.
exec sh -c "$*"
