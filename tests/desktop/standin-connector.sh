#!/bin/sh
# Stands in for quorvia-connect in the desktop app's tests. It records its arguments and a
# termination request next to $STANDIN_LOG, writes $STANDIN_OUTPUT (printf %b escapes) and then
# does what $STANDIN_MODE says: "stay" (the default) runs until SIGTERM, "close" closes its
# output and runs until SIGTERM, "exit" ends at once. It ends by itself after a minute.
log=${STANDIN_LOG:?}
printf '%s\n' "$*" >"$log.args"
trap 'echo TERM >>"$log"; exit 0' TERM
printf '%b' "${STANDIN_OUTPUT:-}"
case ${STANDIN_MODE:-stay} in
exit) exit 0 ;;
close) exec >&- ;;
esac
i=0
while [ "$i" -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
